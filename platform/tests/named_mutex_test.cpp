// Named mutexes: "already existed" across processes, life bound to the holders, per-thread
// recursive ownership, bounded waits, abandonment, and the lock files behind them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qz/plat/named_mutex.h"
#include "qz/plat/thread.h"
#include "qz/testing/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz::plat::NamedMutex;
using qz::plat::WaitResult;

// Checks NamedMutex between handles and threads of one process and between processes, which are
// either a helper program started in the sandbox or forked children. The helper takes the mutex
// and then writes a status file; tests wait for that file, so they know what the helper holds
// before they go on, and some then end it with SIGKILL. What follows depends on whether another
// handle kept the object alive: if so, the next owner is told Abandoned, otherwise a new object
// starts clean. The last tests look at the files behind the mutexes, their names, permissions and
// descriptors.
constexpr auto kLongWait = 10000ms;  // generous: only reached when something is broken
// Letters and underscores only, so the file stem equals the name and a test can append ".guard",
// ".open" or ".lock" to it directly.
constexpr const char* kName = "MUTEX_QORVANE_CSM_EXECUTIVE_FILE";

// Turns an error into a recorded failure plus TimedOut, so a test that expects TimedOut still
// fails when the wait itself went wrong.
WaitResult waitOutcome(NamedMutex& m, std::chrono::milliseconds timeout) {
  auto r = m.wait(timeout);
  EXPECT_TRUE(r) << "wait failed with " << r.error();
  return r.value_or(WaitResult::TimedOut);
}

class NamedMutexTest : public qz::testing::SandboxTest {
 protected:
  // The folder does not exist until the first mutex in the sandbox is created.
  std::string mutexFolder() { return sandbox().runtimeDir() + "/mutex"; }

  // Starts the helper holding `name` (owning it with `own`); it writes its report to the returned
  // status file once it holds (and with `own` owns) the mutex.
  pid_t spawnHolder(const std::string& name, bool own, std::string* statusFile) {
    *statusFile = sandbox().dir() + "/holder-" + std::to_string(++holders_);
    // Returns without waiting for the report, which lets a test look at a helper that is still
    // blocked. The counter in the file name keeps helpers of one test apart, so an existing file
    // can only come from this one.
    return sandbox().spawn(
        {QZ_NAMED_MUTEX_HELPER, "hold", name, *statusFile, own ? "own" : "open"});
  }

  // Polls every 10 ms until the file exists or the limit is reached. Without a report it returns
  // an empty string, which fails the caller's comparison.
  static std::string readStatus(const std::string& statusFile) {
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (!fs::exists(statusFile) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    std::string status;
    std::ifstream in(statusFile);
    std::getline(in, status);
    return status;
  }

  // Unlike spawnHolder, blocks until the report is there, so with `own` set the helper already
  // owns the mutex on return.
  pid_t startHolder(const std::string& name, bool own, std::string* status) {
    std::string statusFile;
    pid_t pid = spawnHolder(name, own, &statusFile);
    EXPECT_GT(pid, 0);
    *status = readStatus(statusFile);
    return pid;
  }

  // Waits until the killed process has ended, so its descriptors are closed before the test looks
  // at the mutex again. `exited` must be false because a signal ended it.
  void kill9(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto ended = sandbox().waitFor(pid, kLongWait);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->exited);
  }

 private:
  int holders_ = 0;
};

// ---- existence --------------------------------------------------------------------------------

TEST_F(NamedMutexTest, ExistsWhileAnyHandleIsOpen) {
  // open never creates: with no handle anywhere it fails, and the create after it still counts as
  // the first.
  EXPECT_EQ(NamedMutex::open(kName).error(), QZ_ERROR_FILE_NOT_FOUND);
  auto first = NamedMutex::create(kName);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->alreadyExisted());
  auto second = NamedMutex::create(kName);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->alreadyExisted());
  auto opened = NamedMutex::open(kName);
  ASSERT_TRUE(opened);

  first->close();
  second->close();
  // The temporary handle closes at the end of this statement, so `opened` is again the only one
  // left.
  EXPECT_TRUE(NamedMutex::create(kName)->alreadyExisted()) << "one handle is still open";
  opened->close();

  EXPECT_EQ(NamedMutex::open(kName).error(), QZ_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(NamedMutex::create(kName)->alreadyExisted());
  // The lock files stay: removing them would split later holders between two files.
  for (const char* suffix : {".guard", ".open", ".lock"})
    EXPECT_TRUE(fs::exists(mutexFolder() + "/" + kName + suffix)) << suffix;
}

TEST_F(NamedMutexTest, ExistsAcrossProcessesAndEndsWithAKilledHolder) {
  std::string status;
  pid_t holder = startHolder(kName, /*own=*/true, &status);
  // The helper made the object itself (existed=0) and its wait succeeded (wait=0).
  ASSERT_EQ(status, "existed=0 wait=0");

  {
    // The scope closes this handle before the kill. Left open, it would keep the object alive, and
    // the later wait would report Abandoned, not Signaled.
    auto seen = NamedMutex::create(kName);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->alreadyExisted());
  }
  kill9(holder);

  EXPECT_EQ(NamedMutex::open(kName).error(), QZ_ERROR_FILE_NOT_FOUND);
  auto fresh = NamedMutex::create(kName);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->alreadyExisted()) << "the killed holder's object must be gone";
  // A new object, so the killed owner's ownership is not reported as abandoned.
  EXPECT_EQ(waitOutcome(*fresh, 0ms), WaitResult::Signaled);
  EXPECT_TRUE(fresh->release());
}

// Two processes started at the same moment: exactly one creates the object.
TEST_F(NamedMutexTest, SimultaneousFirstStartsSeeOneCreator) {
  // Only the first creation of a name can race, so each round uses a new name.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "MUTEX_QORVANE_RACE_" + std::to_string(round);
    // `go` releases the children together, `results` brings back one letter from each, and
    // `finish` keeps them alive until both letters are in.
    int go[2], results[2], finish[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(finish, O_CLOEXEC), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(go[1]);
        close(results[0]);
        // The child has to drop its own copy of this write end, or its read on `finish` would
        // never see end of file.
        close(finish[1]);
        char byte = 0;
        // Codes 2 and 3 tell which step failed. _exit leaves without running the parent's gtest
        // and sandbox cleanup inside the child.
        if (read(go[0], &byte, 1) != 1) _exit(2);
        auto m = NamedMutex::create(name);
        // E means create failed, X that the object already existed, N that this child made it.
        char answer = !m ? 'E' : m->alreadyExisted() ? 'X' : 'N';
        if (write(results[1], &answer, 1) != 1) _exit(3);
        // Keep the handle until the parent has both answers.
        while (read(finish[0], &byte, 1) > 0) {
        }
        _exit(0);
      }
    }
    close(go[0]);
    close(results[1]);
    close(finish[0]);
    ASSERT_EQ(write(go[1], "gg", 2), 2);  // one write releases both

    std::string answers;
    // One read may bring one letter or both, so letters are collected until there are two. The
    // poll keeps a stuck child from blocking the test for good.
    while (answers.size() < 2) {
      pollfd p{results[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, static_cast<int>(kLongWait.count())), 1) << "a child did not answer";
      char buf[2];
      ssize_t n = read(results[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      answers.append(buf, static_cast<size_t>(n));
    }
    // With the last write end closed, both children read end of file, leave their loop and exit
    // with 0.
    close(finish[1]);
    for (pid_t child : children) {
      auto ended = sandbox().waitFor(child, kLongWait);
      ASSERT_TRUE(ended && ended->exited && ended->code == 0);
    }
    close(go[1]);
    close(results[0]);
    // The letters arrive in either order; sorting turns "XN" into "NX". Two creators would give
    // "NN".
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, "NX") << "round " << round << ": N created, X already existed";
  }
}

// ---- ownership --------------------------------------------------------------------------------

TEST_F(NamedMutexTest, OwnershipIsRecursivePerThreadAndCounted) {
  auto m = NamedMutex::create(kName);
  ASSERT_TRUE(m);
  // A wait of 0 ms succeeds at each level because the owning thread does not have to wait for
  // itself.
  for (uint32_t level = 1; level <= 3; ++level) {
    ASSERT_EQ(waitOutcome(*m, 0ms), WaitResult::Signaled);
    EXPECT_EQ(m->recursionCount(), level);
  }
  // launch::async forces a new thread. With the default policy the lambda could run inside get()
  // on the owner thread, where the wait would succeed and prove nothing.
  auto otherThread = [&] {
    return std::async(std::launch::async, [&] {
             auto r = m->wait(30ms);
             const bool notOwner = m->release().error() == QZ_ERROR_NOT_OWNER;
             // The fallback is Abandoned, so a failed wait cannot pass for the expected TimedOut.
             return std::make_pair(r.value_or(WaitResult::Abandoned), notOwner);
           }).get();
  };
  auto [outcome, refused] = otherThread();
  EXPECT_EQ(outcome, WaitResult::TimedOut);
  EXPECT_TRUE(refused) << "a thread that does not own it may not release it";

  // Three waits need three releases. The count goes 2, 1, 0, and the release after that is
  // refused.
  for (uint32_t level = 3; level >= 1; --level) {
    ASSERT_TRUE(m->release());
    EXPECT_EQ(m->recursionCount(), level - 1);
  }
  EXPECT_EQ(m->release().error(), QZ_ERROR_NOT_OWNER);

  auto taken = std::async(std::launch::async, [&] {
                 auto r = m->wait(kLongWait);
                 // Ownership belongs to this short-lived thread, so it has to release before it
                 // ends; otherwise the mutex would be left abandoned.
                 if (r && *r == WaitResult::Signaled) m->release();
                 return r.value_or(WaitResult::TimedOut);
               }).get();
  EXPECT_EQ(taken, WaitResult::Signaled);
}

TEST_F(NamedMutexTest, HandlesOfOneProcessShareOwnership) {
  auto a = NamedMutex::create(kName);
  auto b = NamedMutex::open(kName);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(waitOutcome(*a, 0ms), WaitResult::Signaled);
  // Taken through `a` but counted through `b`: the ownership sits in the shared object and not in
  // the handle.
  EXPECT_EQ(b->recursionCount(), 1u);
  ASSERT_EQ(waitOutcome(*b, 0ms), WaitResult::Signaled) << "the owner thread may take it again";
  EXPECT_EQ(a->recursionCount(), 2u);
  // The release through `b` lowers the shared count from 2 to 1, and the one through `a` ends the
  // ownership.
  EXPECT_TRUE(b->release());
  EXPECT_TRUE(a->release());
  EXPECT_EQ(a->recursionCount(), 0u);
}

TEST_F(NamedMutexTest, InitialOwnerOnlyForTheCreator) {
  auto creator = NamedMutex::create(kName, /*initialOwner=*/true);
  ASSERT_TRUE(creator);
  EXPECT_EQ(creator->recursionCount(), 1u);
  // Runs on another thread because the count is the calling thread's own. Here it is 0 although
  // the creator holds the mutex, while on the creator's thread a second handle would already show
  // 1.
  auto other = std::async(std::launch::async, [&] {
                 auto m = NamedMutex::create(kName, true);
                 return std::make_pair(m->alreadyExisted(), m->recursionCount());
               }).get();
  EXPECT_TRUE(other.first);
  EXPECT_EQ(other.second, 0u);
  EXPECT_TRUE(creator->release());
}

TEST_F(NamedMutexTest, WaitTimesOutWhileAnotherProcessOwnsItThenFindsItAbandoned) {
  std::string status;
  pid_t holder = startHolder(kName, /*own=*/true, &status);
  ASSERT_EQ(status, "existed=0 wait=0");
  // This handle stays open past the kill and keeps the object alive, which is what makes the later
  // wait report Abandoned.
  auto m = NamedMutex::create(kName);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->alreadyExisted());

  // With 0 ms the wait is a single try; with 200 ms it really has to wait while the other process
  // holds on.
  EXPECT_EQ(waitOutcome(*m, 0ms), WaitResult::TimedOut);
  EXPECT_EQ(waitOutcome(*m, 200ms), WaitResult::TimedOut);
  EXPECT_EQ(m->recursionCount(), 0u);

  // The owner dies while this process keeps the object open: the next owner is told.
  kill9(holder);
  EXPECT_EQ(waitOutcome(*m, kLongWait), WaitResult::Abandoned);
  // Abandoned still grants ownership: the count is 1, and a release is due as after Signaled.
  EXPECT_EQ(m->recursionCount(), 1u);
  ASSERT_TRUE(m->release());
  EXPECT_EQ(waitOutcome(*m, 0ms), WaitResult::Signaled) << "a proper release is not abandoned";
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutexTest, ReleaseLetsAWaitingProcessTakeIt) {
  auto m = NamedMutex::create(kName);
  ASSERT_TRUE(m);
  // Owned before the helper starts, so the helper's own wait has to block.
  ASSERT_EQ(waitOutcome(*m, 0ms), WaitResult::Signaled);
  std::string statusFile;
  pid_t waiter = spawnHolder(kName, /*own=*/true, &statusFile);  // waits for this process
  ASSERT_GT(waiter, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(statusFile)) << "the helper reports only once it owns the mutex";
  ASSERT_TRUE(m->release());

  // existed=1 because this process had the object open first. The report is written only after the
  // release, when the helper's wait has succeeded.
  EXPECT_EQ(readStatus(statusFile), "existed=1 wait=0");
  // The helper keeps the mutex after reporting, so this process no longer gets it.
  EXPECT_EQ(waitOutcome(*m, 0ms), WaitResult::TimedOut);
  kill9(waiter);
}

TEST_F(NamedMutexTest, OwnerThreadThatEndsLeavesItAbandoned) {
  auto m = NamedMutex::create(kName);
  ASSERT_TRUE(m);
  // Takes the mutex and returns without releasing it. Exit code 1 tells the test that the wait
  // worked, so the Abandoned below comes from the thread's end.
  auto owner = qz::plat::Thread::start([&] { return m->wait(0ms).ok() ? DWORD{1} : DWORD{0}; });
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->wait(kLongWait).value_or(WaitResult::TimedOut), WaitResult::Signaled);
  ASSERT_EQ(owner->exitCode().value_or(0), 1u);
  EXPECT_EQ(waitOutcome(*m, kLongWait), WaitResult::Abandoned);
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutexTest, HandleErrors) {
  // A default-constructed handle refers to no mutex, so both calls fail at once with an error
  // code.
  NamedMutex empty;
  EXPECT_EQ(empty.wait(0ms).error(), QZ_ERROR_INVALID_HANDLE);
  EXPECT_EQ(empty.release().error(), QZ_ERROR_INVALID_HANDLE);
  auto m = NamedMutex::create(kName);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->wait(qz::plat::kWaitForever).error(), QZ_ERROR_INVALID_PARAMETER)
      << "waits on other processes are bounded";
}

// ---- lock files -------------------------------------------------------------------------------

struct StemCase {
  std::string name;
  // Left empty in the rows that expect an error, where it is not compared.
  std::string stem;  // expected stem when `error` is QZ_ERROR_SUCCESS
  DWORD error = QZ_ERROR_SUCCESS;
};

std::string repeat(const std::string& part, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += part;
  return s;
}

TEST_F(NamedMutexTest, NamesBecomeFileStemsInsideTheFolder) {
  const size_t kMax = qz::plat::kMaxMutexFileStemLength;
  // Letters, digits, '_' and '-' stay, and any other byte becomes '%' with two upper-case hex
  // digits. As '%' is encoded too, "a/b" (a%2Fb) and "a%2Fb" (a%252Fb) stay different. The limit
  // applies to the encoded length: if it were 200, 66 slashes would give 198 characters and pass,
  // while 67 would give 201 and be refused. Empty names and names with a zero byte are refused as
  // invalid.
  const StemCase cases[] = {
      {"MUTEX_QORVANE_IE_CONTROLER", "MUTEX_QORVANE_IE_CONTROLER"},
      {"a-b_9", "a-b_9"},
      {"..", "%2E%2E"},
      {"../../escape", "%2E%2E%2F%2E%2E%2Fescape"},
      {"a/b", "a%2Fb"},
      {"a%2Fb", "a%252Fb"},  // distinct from "a/b"
      {"Global\\Name", "Global%5CName"},
      {"x.lock", "x%2Elock"},
      {"\xEC\x84\xB8", "%EC%84%B8"},
      {std::string(kMax, 'n'), std::string(kMax, 'n')},
      {std::string(kMax + 1, 'n'), "", QZ_ERROR_FILENAME_EXCED_RANGE},
      {std::string(kMax / 3, '/'), repeat("%2F", kMax / 3)},
      {std::string(kMax / 3 + 1, '/'), "", QZ_ERROR_FILENAME_EXCED_RANGE},
      {"", "", QZ_ERROR_INVALID_NAME},
      {std::string("a\0b", 3), "", QZ_ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    auto stem = qz::plat::namedMutexFileStem(c.name);
    if (c.error == QZ_ERROR_SUCCESS) {
      // A refusal puts its error number into the compared text, so the failure output names the
      // reason.
      EXPECT_EQ(stem.value_or("<refused " + std::to_string(stem.error()) + ">"), c.stem) << c.name;
    } else {
      // Prints the length because the refused names are empty, very long or contain a zero byte.
      EXPECT_EQ(stem.error(), c.error) << c.name.size() << " bytes";
    }
  }

  // Hostile names create files only inside the mutex folder.
  for (const char* name : {"../../escape", "/tmp/abs", "..", "."}) {
    auto m = NamedMutex::create(name);
    ASSERT_TRUE(m) << name;
    EXPECT_FALSE(m->alreadyExisted()) << name;
  }
  std::set<std::string> outside;
  // Walks the whole runtime folder and collects whatever is neither the mutex folder nor directly
  // inside it.
  for (const auto& e : fs::recursive_directory_iterator(sandbox().runtimeDir()))
    if (e.path().parent_path() != mutexFolder() && e.path() != mutexFolder())
      outside.insert(e.path().string());
  // gtest evaluates the streamed part only on failure, when the set has at least one element to
  // dereference.
  EXPECT_TRUE(outside.empty()) << *outside.begin();
  // Two steps up from the mutex folder lies outside the runtime folder walked above, so this place
  // needs its own check.
  EXPECT_FALSE(fs::exists(sandbox().dir() + "/escape.lock"));
}

TEST_F(NamedMutexTest, LockFilesArePrivateAndNeverInherited) {
  auto m = NamedMutex::create(kName);
  ASSERT_TRUE(m);
  // Owning the mutex makes sure its files are in use while the descriptors are examined.
  ASSERT_EQ(waitOutcome(*m, 0ms), WaitResult::Signaled);

  struct stat st {};
  ASSERT_EQ(stat(mutexFolder().c_str(), &st), 0);
  // The mask keeps only the permission bits; 0700 lets the owner in and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int ours = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // The trailing slash in the prefix keeps a sibling folder whose name merely starts the same
    // from matching. Descriptors whose link cannot be read are skipped.
    if (ec || target.rfind(mutexFolder() + "/", 0) != 0) continue;
    ++ours;
    const int fd = std::stoi(e.path().filename().string());
    // With this flag the descriptor closes on exec, so a program started from here does not keep
    // the lock files open.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  // Without this count the loop would also pass if it had found no lock file at all.
  EXPECT_GE(ours, 2) << ".open and .lock stay open with the handle";
  EXPECT_TRUE(m->release());
}

TEST_F(NamedMutexTest, RefusesAFolderOthersCanEnter) {
  // The handle closes at once, but the folder remains for the next step.
  ASSERT_TRUE(NamedMutex::create("first"));  // makes the folder
  ASSERT_EQ(chmod(mutexFolder().c_str(), 0755), 0);
  // 0755 lets group and others enter. create must refuse such a folder and leave its mode alone
  // instead of silently using it.
  EXPECT_EQ(NamedMutex::create(kName).error(), QZ_ERROR_ACCESS_DENIED);
}

}  // namespace
