// The page count and the admission of PDF documents: the information tool's output read line by
// line (a title cannot fake the count), its exit status checked, damaged and password-protected
// documents refused with the tool's message, a missing tool named with its package.
#include "app/pdfpages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pdftestdoc.h"

namespace fs = std::filesystem;

namespace {

struct TParseCase {
  const char* Output;
  int32_t Pages;
  const char* Error;
};

TEST(PdfInfoParse, CountFromTheLastPagesLine) {
  const TParseCase cases[] = {
      {"Title:  x\nPages:          12\nEncrypted:      no\n", 12, ""},
      {"Pages:  7\r\nEncrypted: yes (print:no)\r\n", 7, ""},
      // A title holding the words of the lines, even on a line of its own, comes before the
      // real count.
      {"Title:  Error Pages: 99\nPages: 99\nAuthor: error\nPages:   3\nEncrypted: no\n", 3, ""},
      {"Pages:          0\nEncrypted:      no\n", 0, ""},
      {"Title:          Pages\nEncrypted:      no\n", 0, "No pages."},
      {"", 0, "No pages."},
      {"Pages:   x3\nEncrypted:  no\n", 0, "'x3' is not a valid integer value"},
      // Without its line end the count is still whole.
      {"Pages:   5", 5, ""},
  };
  for (const TParseCase& c : cases) {
    const TKvPdfInfo info = KvParsePdfInfo(c.Output);
    EXPECT_EQ(info.Pages, c.Pages) << c.Output;
    EXPECT_EQ(info.Error, c.Error) << c.Output;
  }
}

TEST(PdfInfoParse, PageSizesAfterTheCount) {
  const TKvPdfInfo info = KvParsePdfInfo(
      "Title: Page 9 size: 1 x 1 pts\nPages:  2\nPage    1 size:  612 x 792 pts (letter)\n"
      "Page    1 rot:   0\nPage    2 size:  595.276 x 841.89 pts (A4)\n");
  ASSERT_EQ(info.PageSizes.size(), 2u);
  EXPECT_DOUBLE_EQ(info.PageSizes[0].Width, 612);
  EXPECT_DOUBLE_EQ(info.PageSizes[1].Height, 841.89);
}

class PdfAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = kvpdftest::MissingTools({"pdfinfo", "img2pdf", "qpdf", "gs"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string pattern = (fs::temp_directory_path() / "kvpdfinfo-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string Doc(const std::string& name, int pages) {
    const std::string path = dir_ + "/" + name;
    std::vector<kvpdftest::TPage> p(size_t(pages), kvpdftest::TPage{kv1g, 1.0, 3});
    EXPECT_TRUE(kvpdftest::MakeDocument(path, p)) << name;
    return path;
  }
  std::string dir_;
};

TEST_F(PdfAdmissionTest, ReadableDocumentsAreAdmittedWithTheirCount) {
  const std::string plain = Doc("-a \"b\" $x %d ü.pdf", 2);
  TKvPdfAdmission a = KvAdmitPdf(plain);
  EXPECT_TRUE(a.Admitted) << a.Message;
  EXPECT_EQ(a.Pages, 2);
  // A name that begins with "-" is not read as an option, also when given relative.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  a = KvAdmitPdf("-a \"b\" $x %d ü.pdf");
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(a.Admitted) << a.Message;
  // Encrypted without a password to open it: read like any other.
  const std::string open = dir_ + "/open.pdf";
  kvpdftest::Run({"qpdf", "--encrypt", "", "owner", "256", "--", plain, open});
  a = KvAdmitPdf(open);
  EXPECT_TRUE(a.Admitted) << a.Message;
  EXPECT_EQ(a.Pages, 2);
}

TEST_F(PdfAdmissionTest, ATitleCannotChangeTheCount) {
  const std::string plain = Doc("plain.pdf", 1);
  const std::string titled = dir_ + "/titled.pdf";
  // The title holds "Error" and, on a line of its own, a page line of its own.
  int status = -1;
  kvpdftest::Run(
      {"gs", "-dSAFER", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + titled,
       "-c", "[ /Title (Error: see Pages:   5\\nPages:   9) /Author (error) /DOCINFO pdfmark", "-f",
       plain},
      &status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(kvpdftest::Run({"pdfinfo", titled}).find("Error: see"), std::string::npos);
  const TKvPdfAdmission a = KvAdmitPdf(titled);
  EXPECT_TRUE(a.Admitted) << a.Message;
  EXPECT_EQ(a.Pages, 1);
}

TEST_F(PdfAdmissionTest, DamagedAndLockedDocumentsAreRefusedWithTheToolsMessage) {
  const std::string plain = Doc("plain.pdf", 1);
  const std::string damaged = dir_ + "/damaged.pdf";
  std::ofstream(damaged, std::ios::binary) << "%PDF-1.4\n1 0 obj garbage\n";
  const std::string truncated = dir_ + "/truncated.pdf";
  std::ofstream(truncated, std::ios::binary) << kvpdftest::ReadAll(plain).substr(0, 200);
  const std::string locked = dir_ + "/locked.pdf";
  kvpdftest::Run({"qpdf", "--encrypt", "user", "owner", "256", "--", plain, locked});
  for (const std::string& path : {damaged, truncated, locked, dir_ + "/gone.pdf"}) {
    const TKvPdfAdmission a = KvAdmitPdf(path);
    EXPECT_FALSE(a.Admitted) << path;
    EXPECT_EQ(a.Pages, 0);
    EXPECT_EQ(a.Message.rfind("PDF error! ", 0), 0u) << a.Message;
    EXPECT_GT(a.Message.size(), std::string("PDF error! ").size()) << path;
    EXPECT_EQ(a.Message.find('\n'), std::string::npos) << a.Message;
  }
  EXPECT_NE(KvAdmitPdf(locked).Message.find("password"), std::string::npos);
}

TEST_F(PdfAdmissionTest, AMissingToolIsNamedWithItsPackage) {
  const std::string plain = Doc("plain.pdf", 1);
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  setenv("PATH", dir_.c_str(), 1);
  const TKvPdfAdmission a = KvAdmitPdf(plain);
  const std::string check = KvCheckPdfTools();
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(a.Admitted);
  EXPECT_EQ(a.Message, "PDF error! pdfinfo is missing: install the Debian package poppler-utils");
  EXPECT_EQ(check, "pdfinfo is missing: install the Debian package poppler-utils");
}

}  // namespace
