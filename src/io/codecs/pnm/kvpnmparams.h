// The portable any-map parameter group (Params.Pxm).
#pragma once

#include <string>
#include <vector>

// PNM: the header comments, in file order, trimmed.
struct TKvPxmParams {
  std::vector<std::string> Comments;
};
