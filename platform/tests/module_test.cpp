// Modules of the suite: loading by Windows-form path, exports by name and ordinal, unloading,
// version blocks, and the linkage of every staged file (SONAME, RUNPATH, DT_NEEDED, exports).
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "qz/plat/module.h"
#include "qz/plat/version.h"
#include "qz/testing/sandbox.h"

namespace fs = std::filesystem;

namespace {

using qz::plat::Module;

const std::string kFixture = "C:\\Program Files\\Varentis\\Qorvane\\ActiveX\\QzFixture.dll";

std::string commandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The suite files of this build and their exports.def files (build/qz_modules.txt).
struct ManifestEntry {
  std::string fileName;
  std::string def;
};
std::vector<ManifestEntry> manifest() {
  std::vector<ManifestEntry> out;
  std::ifstream in(QZ_MODULE_MANIFEST);
  std::string line;
  while (std::getline(in, line)) {
    auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    out.push_back({fs::path(line.substr(0, bar)).filename().string(), line.substr(bar + 1)});
  }
  return out;
}

struct DefExport {
  std::string name;
  int ordinal;  // 0: no ordinal
};
// The exports.def files of a module, comma-separated in the manifest, read as one.
std::vector<DefExport> readDef(const std::string& paths) {
  std::vector<DefExport> out;
  std::stringstream files(paths);
  std::string path, line;
  while (std::getline(files, path, ',')) {
    for (std::ifstream in(path); std::getline(in, line);) {
      line = line.substr(0, line.find(';'));
      std::istringstream words(line);
      std::string name, at;
      if (!(words >> name) || name == "LIBRARY" || name == "EXPORTS") continue;
      int ordinal = 0;
      if (words >> at && at.size() > 1 && at[0] == '@') ordinal = std::stoi(at.substr(1));
      out.push_back({name, ordinal});
    }
  }
  return out;
}

class ModuleTest : public qz::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    install_ = sandbox().stagePackage();
    installHost_ = sandbox().hostPath(install_);
  }
  bool mapped(const std::string& hostPath) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find(hostPath) != std::string::npos) return true;
    return false;
  }
  std::string install_, installHost_;
};

TEST_F(ModuleTest, ExportsByNameAndByOrdinal) {
  auto module = Module::load(kFixture);
  ASSERT_TRUE(module) << "error " << module.error();

  auto add = module->function<int(int, int)>("QzFixture_Add");
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)(20, 22), 42);

  struct OrdinalCase {
    uint16_t ordinal;
    const char* name;  // nullptr: no such ordinal
  };
  const OrdinalCase cases[] = {{1, "QzFixture_Add"},      {2, "QzFixture_Scale"},
                               {5, "QzFixture_Greeting"}, {6, "QzFixture_Which"},
                               {7, "QzFixture_CallWhich"}, {3, nullptr},
                               {0, nullptr},              {65535, nullptr}};
  for (const OrdinalCase& c : cases) {
    auto p = module->procAddress(c.ordinal);
    if (!c.name) {
      EXPECT_FALSE(p) << c.ordinal;
      EXPECT_EQ(p.error(), QZ_ERROR_PROC_NOT_FOUND);
      continue;
    }
    ASSERT_TRUE(p) << c.ordinal;
    EXPECT_EQ(*p, *module->procAddress(c.name)) << c.ordinal;
  }
  // Ordinal 2 calls into QzFixtureDep.dll, found in the module's own folder.
  EXPECT_EQ((*module->function<int(int)>(uint16_t{2}))(14), 42);
  EXPECT_STREQ((*module->function<const char*()>(uint16_t{5}))(), "Hello from QzFixture.dll");

  // Not exports of this module: a hidden function, a dependency's export, an unknown name.
  for (const char* name : {"QzFixture_Internal", "QzFixtureDep_Multiply", "NoSuchExport", ""})
    EXPECT_EQ(module->procAddress(name).error(), QZ_ERROR_PROC_NOT_FOUND) << name;
}

TEST_F(ModuleTest, ForwardedExportsReachTheLinkedLibrary) {
  // QzFixtureFwd.dll has no code of its own: its export "Multiply" @3 jumps to
  // QzFixtureDep_Multiply in the library it links, with the arguments untouched.
  auto module = Module::load(install_ + "QzFixtureFwd.dll");
  ASSERT_TRUE(module) << module.error();
  auto multiply = module->function<int(int, int)>(uint16_t{3});
  ASSERT_TRUE(multiply);
  EXPECT_EQ((*multiply)(6, 7), 42);
  EXPECT_EQ((*multiply)(-3, 5), -15);
  EXPECT_EQ(*module->procAddress("Multiply"), *multiply);
}

TEST_F(ModuleTest, LoadErrorsAreTold) {
  std::ofstream(installHost_ + "/NotAModule.dll") << "plain text, not ELF";
  struct LoadCase {
    std::string path;
    DWORD error;
  };
  const LoadCase cases[] = {
      {install_ + "Missing.dll", QZ_ERROR_MOD_NOT_FOUND},
      {install_ + "NotAModule.dll", QZ_ERROR_BAD_FORMAT},
      {install_, QZ_ERROR_MOD_NOT_FOUND},  // a folder
      {"\\\\server\\share\\QzFixture.dll", QZ_ERROR_BAD_NETPATH},
  };
  for (const LoadCase& c : cases) {
    auto m = Module::load(c.path);
    EXPECT_FALSE(m) << c.path;
    EXPECT_EQ(m.error(), c.error) << c.path;
  }
  // A module whose dependency is missing does not load.
  fs::remove(installHost_ + "/QzFixtureDep.dll");
  EXPECT_EQ(Module::load(kFixture).error(), QZ_ERROR_BAD_FORMAT);
}

TEST_F(ModuleTest, PathLooksUpWithoutRegardToCase) {
  auto module = Module::load("c:/PROGRAM FILES/varentis\\QORVANE/activex/qzfixture.DLL");
  ASSERT_TRUE(module) << module.error();
  EXPECT_EQ(module->hostPath(), fs::canonical(installHost_ + "/QzFixture.dll").string());
}

TEST_F(ModuleTest, ReleaseUnloadsTheModule) {
  // The module keeps a function-local static string (a GNU unique symbol); "local: *;" in its
  // version script is what lets dlclose unmap it.
  std::string host;
  {
    auto module = Module::load(kFixture);
    ASSERT_TRUE(module);
    host = module->hostPath();
    (*module->function<const char*()>("QzFixture_Greeting"))();
    EXPECT_TRUE(mapped(host));
    auto again = Module::findLoaded(kFixture);
    ASSERT_TRUE(again);
    again->release();
    EXPECT_TRUE(mapped(host)) << "one reference is still held";
  }
  EXPECT_FALSE(mapped(host));
  EXPECT_FALSE(Module::findLoaded(kFixture));
  // And it loads again.
  EXPECT_TRUE(Module::load(kFixture));
}

TEST_F(ModuleTest, OwnCallsBindInsideTheModule) {
  // QzFixtureDep.dll is loaded into the global scope first and exports QzFixture_Which too.
  // Without -Bsymbolic the fixture's own call would bind to the first definition loaded.
  void* dep = dlopen((installHost_ + "/QzFixtureDep.dll").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(dep, nullptr) << dlerror();
  auto module = Module::load(kFixture);
  ASSERT_TRUE(module);
  EXPECT_STREQ((*module->function<const char*()>("QzFixture_CallWhich"))(), "QzFixture.dll");
  EXPECT_STREQ((*module->function<const char*()>("QzFixture_Which"))(), "QzFixture.dll");
  module->release();
  dlclose(dep);
}

TEST_F(ModuleTest, VersionBlockOfStagedFiles) {
  auto info = qz::plat::readFileVersion(kFixture);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->fileVersionText(), "2.5.0.17");
  EXPECT_EQ(info->productVersionText(), "1.0.0.0");
  ASSERT_EQ(info->translations.size(), 2u);
  EXPECT_EQ(info->translations[0].language, 0x0412);
  EXPECT_EQ(info->translations[0].codePage, 0x04b5);
  EXPECT_EQ(info->translations[1].language, 0x0409);
  EXPECT_EQ(*info->queryString("\\StringFileInfo\\041204b5\\OriginalFilename"), u"QzFixture.dll");
  EXPECT_EQ(*info->queryString("\\StringFileInfo\\040904B0\\FileDescription"),
            u"Qorvane fixture module");
  EXPECT_EQ(*info->queryString("\\StringFileInfo\\041204b5\\FileVersion"), u"2, 5, 0, 17");

  auto program = qz::plat::readFileVersion(install_ + "QzFixtureApp.exe");
  ASSERT_TRUE(program);
  EXPECT_EQ(program->fileVersionText(), "1.2.3.4");
}

// Every staged suite file: SONAME = file name for libraries, RUNPATH = "$ORIGIN" + the platform
// folder (no DT_RPATH), every DT_NEEDED found under its exact name, exports = exports.def.
TEST_F(ModuleTest, EveryStagedFileIsLinkedAsInstalled) {
  const auto entries = manifest();
  ASSERT_FALSE(entries.empty());
  const std::string expectedRunpath = "$ORIGIN:" + qz::testing::platformLibDir();
  for (const ManifestEntry& e : entries) {
    SCOPED_TRACE(e.fileName);
    const std::string staged = installHost_ + "/" + e.fileName;
    ASSERT_TRUE(fs::exists(staged));
    const std::string dyn = commandOutput("readelf -d " + quoted(staged));
    std::string soname, runpath;
    std::vector<std::string> needed;
    std::istringstream lines(dyn);
    std::string line;
    while (std::getline(lines, line)) {
      auto open = line.find('['), close = line.rfind(']');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string value = line.substr(open + 1, close - open - 1);
      if (line.find("(SONAME)") != std::string::npos) soname = value;
      if (line.find("(RUNPATH)") != std::string::npos) runpath = value;
      if (line.find("(NEEDED)") != std::string::npos) needed.push_back(value);
      EXPECT_EQ(line.find("(RPATH)"), std::string::npos) << "DT_RPATH instead of DT_RUNPATH";
    }
    if (e.fileName.ends_with(".dll")) {
      EXPECT_EQ(soname, e.fileName);
    }
    EXPECT_EQ(runpath, expectedRunpath);
    for (const std::string& n : needed) {
      if (n.ends_with(".dll") || n.ends_with(".exe")) {
        // Suite files come from the file's own folder, under exactly this name.
        EXPECT_TRUE(fs::exists(installHost_ + "/" + n) &&
                    fs::directory_entry(installHost_ + "/" + n).path().filename() == n)
            << n;
      } else if (n.starts_with("libqz")) {
        EXPECT_TRUE(fs::exists(qz::testing::platformLibDir() + "/" + n)) << n;
      }
    }
    // Loading resolves everything (a library through the platform, a program through ld.so).
    if (e.fileName.ends_with(".dll")) {
      EXPECT_TRUE(Module::load(install_ + e.fileName)) << e.fileName;
    } else {
      EXPECT_EQ(commandOutput("ldd " + quoted(staged)).find("not found"), std::string::npos);
    }

    if (e.def.empty()) continue;
    std::set<std::string> expected{"QZ_ORDINALS"};
    for (const DefExport& d : readDef(e.def)) expected.insert(d.name);
    std::set<std::string> actual;
    std::istringstream syms(commandOutput("nm -D --defined-only " + quoted(staged)));
    std::string addr, kind, name;
    while (syms >> addr >> kind >> name) actual.insert(name);
    EXPECT_EQ(actual, expected);

    // The ordinal table holds exactly the ordinals of exports.def.
    auto module = Module::load(install_ + e.fileName);
    ASSERT_TRUE(module);
    for (const DefExport& d : readDef(e.def)) {
      if (d.ordinal == 0) continue;
      auto n = module->ordinalName(static_cast<uint16_t>(d.ordinal));
      EXPECT_TRUE(n && *n == d.name) << d.name << " @" << d.ordinal;
    }
  }
}

}  // namespace
