/* Leptonica reference of bench_skew_compare: reads a page, finds its skew over +-20 degrees
 * (the library's sweep and binary search), turns the page back and writes it. Prints the angle
 * in degrees (positive: text lines descend to the right) and the confidence. */
#include <leptonica/allheaders.h>
#include <stdio.h>

/* Half-width of the searched range (degrees) and the sweep step, as the comparison asks. */
#define SWEEP_RANGE 20.0f
#define SWEEP_DELTA 1.0f
#define SWEEP_REDUCTION 4
#define SEARCH_REDUCTION 2
#define SEARCH_MIN_DELTA 0.01f

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: lept_deskew IN OUT\n");
    return 2;
  }
  PIX* pix = pixRead(argv[1]);
  if (!pix) return 1;
  PIX* bits = pixConvertTo1(pix, 130);
  l_float32 angle = 0, conf = 0;
  if (pixFindSkewSweepAndSearch(bits, &angle, &conf, SWEEP_REDUCTION, SEARCH_REDUCTION,
                                SWEEP_RANGE, SWEEP_DELTA, SEARCH_MIN_DELTA) != 0)
    angle = 0;
  /* The library's angle is positive for lines that rise to the right on screen. */
  PIX* turned = pixRotate(pix, angle * 3.14159265f / 180.0f, L_ROTATE_AREA_MAP, L_BRING_IN_WHITE,
                          0, 0);
  pixWrite(argv[2], turned ? turned : pix, IFF_PNG);
  printf("%.4f\t%.2f\n", -angle, conf);
  pixDestroy(&turned);
  pixDestroy(&bits);
  pixDestroy(&pix);
  return 0;
}
