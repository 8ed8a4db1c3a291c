// Shell execution of documents: the type registered for the extension (HKEY_CLASSES_ROOT) names
// the open command, which is started with the document in place of "%1"; a document is never
// started as a program because of its content; no registered type or command is "no
// association".
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/plat/process.h"
#include "qz/plat/registry.h"
#include "qz/testing/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLongWait = 60s;  // a bound on a hang, never an expectation about speed
constexpr const char* kViewer = "C:\\Tools\\viewer.exe";

class AssociationTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    fs::create_directories(sandbox().hostPath("C:\\Tools"));
    fs::create_directories(sandbox().hostPath("C:\\Docs"));
    record_ = sandbox().dir() + "/viewer.args";
    // The viewer writes the arguments it got, one per line.
    writeProgram(kViewer, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                              record_ + "'\n");
  }

  void writeProgram(const std::string& windowsPath, const std::string& script) {
    const std::string host = sandbox().hostPath(windowsPath);
    std::ofstream(host) << script;
    fs::permissions(host, fs::perms::owner_all);
  }

  static void registerType(const std::string& extension, const std::string& type,
                           const std::string& command) {
    ASSERT_TRUE(qz::plat::regWriteString(qz::plat::kHkeyClassesRoot, extension, "", type));
    if (!command.empty()) {
      ASSERT_TRUE(qz::plat::regWriteString(qz::plat::kHkeyClassesRoot,
                                           type + "\\shell\\open\\command", "", command));
    }
  }

  // What the viewer got, after it ended.
  std::vector<std::string> viewerArguments(qz::plat::Process& viewer) {
    EXPECT_EQ(viewer.waitForExit(kLongWait).value_or(false), true);
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string record_;
};

TEST_F(AssociationTest, DocumentsOpenWithTheCommandOfTheirType) {
  registerType(".doc", "Test.Document", std::string("\"") + kViewer + "\" /view \"%1\" %*");
  registerType(".csv", "Test.Sheet", kViewer);  // no "%1": the document comes last
  struct Case {
    const char* what;
    std::string document;
    std::vector<std::string> arguments;  // after the program's own name
  };
  const Case cases[] = {
      {"%1 replaced", "C:\\Docs\\report.doc", {"/view", "C:\\Docs\\report.doc"}},
      {"extension without regard to case", "C:\\Docs\\OLD.DOC", {"/view", "C:\\Docs\\OLD.DOC"}},
      {"a name is one word whatever it holds", "C:\\Docs\\a \"b\" & c; d.doc",
       {"/view", "C:\\Docs\\a \"b\" & c; d.doc"}},
      {"appended without %1", "C:\\Docs\\table.csv", {"C:\\Docs\\table.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(sandbox().hostPath(c.document)) << "content\n";
    fs::remove(record_);
    auto viewer = qz::plat::shellExecute(c.document, "ignored parameters");
    ASSERT_TRUE(viewer.ok()) << viewer.error();
    EXPECT_EQ(viewerArguments(*viewer), c.arguments);
  }
}

TEST_F(AssociationTest, ADocumentThatLooksLikeAProgramIsOpenedNotRun) {
  registerType(".doc", "Test.Document", std::string("\"") + kViewer + "\" \"%1\"");
  const std::string ran = sandbox().dir() + "/document-ran";
  writeProgram("C:\\Docs\\macro.doc", "#!/bin/sh\ntouch '" + ran + "'\n");
  auto viewer = qz::plat::shellExecute("C:\\Docs\\macro.doc", "");
  ASSERT_TRUE(viewer.ok()) << viewer.error();
  EXPECT_EQ(viewerArguments(*viewer), std::vector<std::string>{"C:\\Docs\\macro.doc"});
  EXPECT_FALSE(fs::exists(ran));

  // Without a registered type it is no association, not a program.
  writeProgram("C:\\Docs\\macro.xyz", "#!/bin/sh\ntouch '" + ran + "'\n");
  auto unknown = qz::plat::shellExecute("C:\\Docs\\macro.xyz", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), QZ_ERROR_NO_ASSOCIATION);
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(AssociationTest, MissingTypesAndCommandsAreNoAssociation) {
  registerType(".ppt", "Test.Slides", "");                           // a type without a command
  registerType(".xls", "Test.Book", "\"C:\\Tools\\gone.exe\" \"%1\"");  // its program is missing
  ASSERT_TRUE(qz::plat::regWriteString(qz::plat::kHkeyClassesRoot, ".txt", "", ""));
  struct Case {
    const char* document;
    DWORD error;
  };
  const Case cases[] = {
      {"C:\\Docs\\a.pdf", QZ_ERROR_NO_ASSOCIATION},  // nothing registered
      {"C:\\Docs\\a.txt", QZ_ERROR_NO_ASSOCIATION},  // an empty type
      {"C:\\Docs\\a.ppt", QZ_ERROR_NO_ASSOCIATION},
      {"C:\\Docs\\a.xls", QZ_ERROR_FILE_NOT_FOUND},
      {"C:\\Docs\\missing.doc", QZ_ERROR_FILE_NOT_FOUND},  // the document itself is missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    if (std::string(c.document).find("missing") == std::string::npos)
      std::ofstream(sandbox().hostPath(c.document)) << "content\n";
    auto r = qz::plat::shellExecute(c.document, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
