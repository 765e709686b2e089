// The folder scan: which files a rule takes, in which order, and the errors as data.
#include "app/folderscan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FolderScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kvscan-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Touch(const std::string& name) const { std::ofstream(P(name)) << "x"; }
  // A folder of mixed names: images in both cases, pieces of listed extensions, a PDF, names
  // without an image extension, and a subfolder named like an image.
  void MixedFolder() const {
    fs::create_directory(P("mixed"));
    for (const char* name :
         {"b.PNG", "a.jpg", "c.p", "d.ti", "e.pdf", "notes.txt", "noext", "f.jpg.bak", "g.Tiff"}) {
      Touch(std::string("mixed/") + name);
    }
    fs::create_directory(P("mixed/sub.jpg"));
    Touch("mixed/sub.jpg/inner.png");
  }
  std::string dir_;
};

std::vector<std::string> Names(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& p : paths) names.emplace_back(KvFileName(p));
  return names;
}

struct TRuleCase {
  const char* What;
  TKvFolderScanRule Rule;
  std::vector<std::string> Expected;  // file names, sorted
};

TEST_F(FolderScanTest, RulesTakeTheirFilesAndSkipSubfolders) {
  MixedFolder();
  const TRuleCase cases[] = {
      {"whole extensions (the command line)", {}, {"a.jpg", "b.PNG", "g.Tiff"}},
      // The image list's rule: any piece of a listed extension is found.
      {"pieces of extensions (the image list)",
       {kKvReadableFormats, false, true},
       {"a.jpg", "b.PNG", "c.p", "d.ti", "g.Tiff"}},
      {"another list", {"*.PDF", true, true}, {"e.pdf"}},
  };
  for (const TRuleCase& c : cases) {
    const TKvFolderScan scan = KvScanFolder(P("mixed"), c.Rule);
    EXPECT_EQ(Names(scan.Files), c.Expected) << c.What;
    EXPECT_TRUE(scan.Errors.empty()) << c.What;
    for (const std::string& f : scan.Files) EXPECT_EQ(KvFileFolder(f), P("mixed/")) << f;
  }
  // Unsorted, the same files come in the file system's order.
  TKvFolderScanRule unsorted;
  unsorted.SortByName = false;
  std::vector<std::string> names = Names(KvScanFolder(P("mixed"), unsorted).Files);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, cases[0].Expected);
  // A folder given with its separator gets no second one.
  EXPECT_EQ(KvScanFolder(P("mixed/")).Files.front(), P("mixed/a.jpg"));
}

struct TErrorCase {
  const char* Folder;
  TKvFolderScanErrorKind Kind;
  const char* Text;  // after "<folder>: "
  bool Fails;
};

TEST_F(FolderScanTest, ErrorsAreDataAndNameTheirFolder) {
  fs::create_directory(P("empty"));
  fs::create_directory(P("other"));
  Touch("other/notes.txt");
  fs::create_directory(P("other/sub.png"));
  const TErrorCase cases[] = {
      {"empty", kvseNoFiles, "the folder holds no image files", false},
      {"other", kvseNoFiles, "the folder holds no image files", false},
      {"missing", kvseCannotList, "cannot list the folder: No such file or directory", true},
  };
  for (const TErrorCase& c : cases) {
    const TKvFolderScan scan = KvScanFolder(P(c.Folder));
    EXPECT_TRUE(scan.Files.empty()) << c.Folder;
    ASSERT_EQ(scan.Errors.size(), 1u) << c.Folder;
    EXPECT_EQ(scan.Errors[0].Folder, P(c.Folder));
    EXPECT_EQ(scan.Errors[0].Kind, c.Kind) << c.Folder;
    EXPECT_EQ(KvFolderScanErrorText(scan.Errors[0]), P(c.Folder) + ": " + c.Text);
    EXPECT_EQ(scan.ListingFailed(), c.Fails) << c.Folder;
  }
}

TEST_F(FolderScanTest, UnreadableFolderCannotBeListed) {
  MixedFolder();
  fs::permissions(P("mixed"), fs::perms::none);
  const bool enforced = access(P("mixed").c_str(), R_OK) != 0;
  const TKvFolderScan scan = KvScanFolder(P("mixed"));
  fs::permissions(P("mixed"), fs::perms::owner_all);
  if (!enforced) GTEST_SKIP() << "permissions are not enforced for this user";
  ASSERT_EQ(scan.Errors.size(), 1u);
  EXPECT_EQ(KvFolderScanErrorText(scan.Errors[0]),
            P("mixed") + ": cannot list the folder: Permission denied");
  EXPECT_TRUE(scan.ListingFailed());
}

// Inputs keep their order; folders give their files in place, anything else stays as given.
TEST_F(FolderScanTest, InputsExpandFoldersInPlace) {
  MixedFolder();
  fs::create_directory(P("empty"));
  Touch("single.pgm");
  const TKvFolderScan scan =
      KvExpandInputs({P("single.pgm"), P("mixed"), P("missing.png"), P("empty"), P("notes")});
  const std::vector<std::string> expected = {P("single.pgm"),   P("mixed/a.jpg"), P("mixed/b.PNG"),
                                             P("mixed/g.Tiff"), P("missing.png"), P("notes")};
  EXPECT_EQ(scan.Files, expected);
  ASSERT_EQ(scan.Errors.size(), 1u);
  EXPECT_EQ(scan.Errors[0].Folder, P("empty"));
  EXPECT_EQ(scan.Errors[0].Kind, kvseNoFiles);
  EXPECT_FALSE(scan.ListingFailed());
}

}  // namespace
