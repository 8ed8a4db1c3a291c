// The test sandbox.
//
// A Sandbox gives one test its own emulated machine: a fresh QZ_ROOT (drives, registry) and a
// short QZ_RUNTIME_DIR (named objects), QZ_UI=strict with a transcript file, the Windows variables
// and proxy variables cleared, and sanitizer logs of child processes sent to files that fail the
// test. The process becomes a child subreaper: every process the test starts, detached ones
// included, is adopted and ended when the sandbox ends. Child processes inherit the sandbox
// through the environment. Process-level tests also get their own network namespace, so the
// system's fixed ports (3303, 15151) never collide between tests running in parallel.
//
// One sandbox at a time per process; the destructor restores the environment and the namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qz::testing {

struct SandboxOptions {
  bool networkNamespace = false;  // own network namespace with loopback up
  std::map<std::string, std::string> env;  // extra variables (QZ_WINVER, ProgramFiles, ...)
};

struct SpawnOptions {
  bool detached = false;   // start in a new session, parent gone at once (adopted by the sandbox)
  std::string outputName;  // stdout/stderr go to logs/<name>.out and .err; default: argv[0]'s name
};

struct ExitStatus {
  bool exited = false;  // ended normally
  int code = -1;        // exit code, or the signal number when !exited
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }            // host folder of the sandbox
  const std::string& root() const { return root_; }          // QZ_ROOT
  const std::string& runtimeDir() const { return runtime_; } // QZ_RUNTIME_DIR
  std::string uiLog() const { return dir_ + "/ui.jsonl"; }   // QZ_UI_LOG
  std::string logDir() const { return dir_ + "/logs"; }      // children's output
  bool networkIsolated() const { return netnsFd_ >= 0; }

  // Sets or removes a variable for this process and its children, then reloads the platform's
  // settings. Restored when the sandbox ends.
  void setEnv(const std::string& name, const std::optional<std::string>& value);

  // Host path of a Windows-form path inside the sandbox (the path need not exist).
  std::string hostPath(const std::string& windowsPath) const;

  // Copies build/package into the installation folder and registers the self-registering
  // modules of build/selfreg.list found there (qz_regsvr /s, as scripts/stage does; a failure
  // throws); returns that folder in Windows form ("C:\Program Files\Varentis\Qorvane\ActiveX\").
  std::string stagePackage();

  // Starts a program (no shell). For a detached start the returned pid is the grandchild's.
  pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  // Waits for a (non-detached or adopted) child; nothing when it is still running at the timeout.
  std::optional<ExitStatus> waitFor(pid_t pid, std::chrono::milliseconds timeout);

  // Reads a child's captured output (logs/<name>.out or .err).
  std::string output(const std::string& name, bool err = false) const;

  // Ends every process adopted by this process: SIGTERM, then SIGKILL after a grace period.
  void endAdoptedProcesses();

  // Sanitizer reports written by children; each entry is one report file's content.
  std::vector<std::string> sanitizerReports() const;
  void clearSanitizerReports();

 private:
  void saveAndSet(const std::string& name, const std::optional<std::string>& value);
  void registerStagedModules(const std::string& install, const std::string& target);

  std::string dir_, root_, runtime_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
  int netnsFd_ = -1;  // the namespace to return to
};

// Enters a new network namespace with the loopback interface up. False (and why) when refused.
bool enterNetworkNamespace(std::string* why = nullptr);

// GoogleTest fixtures: a fresh sandbox per test; sanitizer reports of children fail the test.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual SandboxOptions sandboxOptions() const { return {}; }
  Sandbox& sandbox() { return *sandbox_; }

 private:
  std::unique_ptr<Sandbox> sandbox_;
};

// For process-level tests: the sandbox has its own network namespace.
class ProcessSandboxTest : public SandboxTest {
 protected:
  SandboxOptions sandboxOptions() const override {
    SandboxOptions o;
    o.networkNamespace = true;
    return o;
  }
};

// The built package folder and the platform library folder of this build tree, and the build
// tree itself (bin/ holds the test tools, selfreg.list the self-registering modules).
std::string packageDir();
std::string buildDir();
std::string platformLibDir();

}  // namespace qz::testing
