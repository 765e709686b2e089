// The desktop program's lists as data: selection and counter, Remove and Clear, what folder scans
// and drops offer each tab, image admission, and how a finished job marks the entries.
#include "app/filelist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deskew/kvview.h"

namespace fs = std::filesystem;

namespace {

class FileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kvlist-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(P(name), std::ios::binary) << bytes;
  }
  // A 4 x 4 gray PGM that loads.
  void GoodPgm(const std::string& name) const {
    Write(name, std::string("P5\n4 4\n255\n") + std::string(16, '\x80'));
  }
  std::string dir_;
};

TEST(FileList, SelectionCounterRemoveAndClear) {
  TKvFileList list(lkImages);
  EXPECT_EQ(list.CounterText(), "");  // blank at start
  EXPECT_FALSE(list.RemoveSelected());
  for (const char* p : {"a.png", "b.png", "c.png"}) list.Append(p, "OK");
  EXPECT_EQ(list.Selected(), 2);  // each admission selects its entry
  EXPECT_EQ(list.CounterText(), "3 Files");
  // Removing the last entry selects the new last one.
  ASSERT_TRUE(list.RemoveSelected());
  EXPECT_EQ(list.Selected(), 1);
  EXPECT_EQ(list.CounterText(), "2 Files");
  // Removing the first keeps position 0 selected (now the former second entry).
  list.Select(0);
  ASSERT_TRUE(list.RemoveSelected());
  EXPECT_EQ(list.Selected(), 0);
  EXPECT_EQ(list.Paths(), std::vector<std::string>{"b.png"});
  ASSERT_TRUE(list.RemoveSelected());
  EXPECT_EQ(list.Selected(), -1);
  EXPECT_EQ(list.CounterText(), "0 Files");
  list.Append("x.png", "OK");
  list.Append("x.png", "OK");  // the same file twice gives two entries
  EXPECT_EQ(list.Count(), 2);
  list.Select(-1);
  EXPECT_FALSE(list.RemoveSelected());
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.CounterText(), "0 Files");
}

TEST(FileList, OffersByTab) {
  struct Case {
    TKvListKind Kind;
    const char* Path;
    bool Scan, Drop;
  };
  const Case cases[] = {
      {lkImages, "/s/A.JPG", true, true},       {lkImages, "/s/a.jpg", true, true},
      {lkImages, "/s/b.pdf", false, false},     {lkImages, "/s/c.p", true, true},
      {lkImages, "/s/d.ti", true, true},        {lkImages, "/s/noext", false, false},
      {lkImages, "/s.jpg/noext", false, false}, {lkImages, "/s/x.Tiff", true, true},
      {lkPdf, "/s/b.pdf", true, true},          {lkPdf, "/s/B.PDF", true, true},
      {lkPdf, "/s/A.JPG", false, false},        {lkPdf, "/s/a.pd", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KvFolderScanOffers(c.Kind, c.Path), c.Scan) << c.Path;
    EXPECT_EQ(KvDropOffers(c.Kind, c.Path), c.Drop) << c.Path;
  }
  // A long dropped path is offered whole.
  const std::string longPath = "/" + std::string(120, 'd') + "/page.png";
  EXPECT_TRUE(KvDropOffers(lkImages, longPath));
}

TEST_F(FileListTest, FolderScanKeepsBlanksTakesHiddenFilesSkipsSubfolders) {
  // A folder whose name ends in a blank: the blank is part of the name.
  const std::string folder = P("scans ");
  fs::create_directory(folder);
  fs::create_directory(folder + "/sub.jpg");
  for (const char* name : {"b.png", ".hidden.jpg", "A.JPG", "c.pdf", "notes.txt"}) {
    std::ofstream(folder + "/" + name) << "x";
  }
  EXPECT_EQ(
      KvFolderScanFiles(lkImages, folder),
      (std::vector<std::string>{folder + "/.hidden.jpg", folder + "/A.JPG", folder + "/b.png"}));
  EXPECT_EQ(KvFolderScanFiles(lkPdf, folder), std::vector<std::string>{folder + "/c.pdf"});
  EXPECT_TRUE(KvFolderScanFiles(lkImages, P("scans")).empty());  // trimmed: no such folder
  EXPECT_TRUE(KvFolderScanFiles(lkImages, "").empty());
}

TEST_F(FileListTest, ImageAdmission) {
  GoodPgm("good.pgm");
  Write("bad.png", "not a png at all");
  Write("empty.bmp", "");
  TKvView view;
  TKvFileList list(lkImages);
  auto admit = [&](const std::string& p) { return KvAdmitImage(view, p); };

  TKvAdmission a = list.Admit(P("good.pgm"), admit);
  EXPECT_TRUE(a.Admitted);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Entries()[0].Status, "OK");

  // Loads that give up without raising, and one that raises (no file): nothing is added, the
  // selected entry stays, and the box names the file and the reason.
  for (const char* name : {"bad.png", "empty.bmp", "missing.tif", "unknown.xyz"}) {
    a = list.Admit(P(name), admit);
    EXPECT_FALSE(a.Admitted) << name;
    EXPECT_EQ(a.Caption, " ");
    EXPECT_EQ(a.Message.rfind("Image error! " + P(name) + ": ", 0), 0u) << a.Message;
    EXPECT_GT(a.Message.size(), ("Image error! " + P(name) + ": ").size()) << a.Message;
  }
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Selected(), 0);
}

TEST(FileList, ApplyResultsMarksEveryEntry) {
  TKvFileList list(lkImages);
  for (const char* p : {"a.png", "b.png", "c.png", "d.png", "e.png"}) list.Append(p, "OK");
  std::vector<TKvFileResult> results(3);
  results[0].Index = 0;
  results[0].Status = kvfsOK;
  results[0].Note = "not turned: no clear text lines";
  results[1].Index = 1;
  results[1].Status = kvfsFailed;
  results[1].Message = "b.png: cannot read";
  results[2].Index = 2;
  results[2].Status = kvfsCancelled;
  results[2].Message = "c.png: cancelled";
  list.ApplyResults(results);
  const auto& e = list.Entries();
  EXPECT_EQ(e[0].Status, "OK");
  EXPECT_EQ(e[0].Tooltip, "not turned: no clear text lines");  // OK, and why it was left
  EXPECT_EQ(e[1].Status, "Failed");
  EXPECT_EQ(e[1].Tooltip, "b.png: cannot read");
  EXPECT_EQ(e[2].Status, "Cancelled");
  EXPECT_EQ(e[3].Status, "Not done");
  EXPECT_EQ(e[4].Status, "Not done");
  // A later run that succeeds clears the reason.
  results[1].Status = kvfsOK;
  results[1].Message.clear();
  list.ApplyResults(results);
  EXPECT_EQ(list.Entries()[1].Status, "OK");
  EXPECT_EQ(list.Entries()[1].Tooltip, "");
}

TEST(FileList, PdfListKeepsPageCountsAndTellsOutcomeInTooltip) {
  TKvFileList list(lkPdf);
  list.Append("a.pdf", "3");
  list.Append("b.pdf", "12");
  std::vector<TKvFileResult> results(1);
  results[0].Index = 0;
  results[0].Status = kvfsFailed;
  results[0].Message = "a.pdf: page 2 could not be turned";
  list.ApplyResults(results);
  EXPECT_EQ(list.Entries()[0].Status, "3");
  EXPECT_EQ(list.Entries()[1].Status, "12");
  EXPECT_EQ(KvRowTooltip(lkPdf, list.Entries()[0]), "Failed: a.pdf: page 2 could not be turned");
  EXPECT_EQ(KvRowTooltip(lkPdf, list.Entries()[1]), "Not done");
  TKvListEntry fresh{"c.pdf", "1", "", ""};
  EXPECT_EQ(KvRowTooltip(lkPdf, fresh), "");
}

TEST(FileList, EndMessageCountsFailures) {
  EXPECT_EQ(KvJobEndMessage("Done!", 0, 3), "Done!");
  EXPECT_EQ(KvJobEndMessage("Done!", 2, 5), "Done!\n2 of 5 files failed.");
  EXPECT_EQ(KvJobEndMessage("Process is finished!", 1, 1),
            "Process is finished!\n1 of 1 file failed.");
}

}  // namespace
