/*
 * Runs a text script against one COM automation object and writes a JSON line for each command.
 * runScript feeds lines to Host::runLine, which parses them and hands the command to State::run;
 * that either changes the state or creates, calls or releases the object. The site and the
 * parameters are only collected when their commands run and take effect at the next create, so
 * they must come before it. After each command the waiting messages are dispatched, so the
 * object's posted work goes on between lines.
 */
#include "host.h"

#include <poll.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/plat/codepage.h"
#include "qz/plat/com/activation.h"
#include "qz/plat/com/control.h"
#include "qz/plat/com/dispatch.h"
#include "qz/plat/com/variant.h"
#include "qz/plat/host/site.h"
#include "qz/plat/message.h"
#include "script.h"

namespace qz::qzhost {

namespace com = plat::com;
using json = nlohmann::json;
using com::DISPID;
using com::VARTYPE;

namespace {

// A failed conversion gives an empty text, not an error, so callers cannot tell it from text that
// was empty to begin with.
std::u16string toWide(std::string_view utf8) {
  auto w = plat::bytesToWide(plat::kCodePageUtf8, utf8);
  return w ? std::move(*w) : std::u16string();
}

std::string toUtf8(std::u16string_view text) {
  auto b = plat::wideToBytes(plat::kCodePageUtf8, text);
  return b ? std::move(*b) : std::string();
}

// The cast to unsigned keeps the bit pattern, so a negative code such as -2147467259 prints as
// 0x80004005.
std::string hresultText(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIX32, static_cast<uint32_t>(hr));
  return buf;
}

// A document's site as a script describes it: the charset (none: the look-up fails, as for a
// document without one), the location parsed from the url, no browser window; navigation and
// inserted HTML are reported on standard error.
class ScriptedSite : public plat::host::Site {
 public:
  ScriptedSite(std::optional<std::string> charset, std::optional<std::string> url)
      : charset_(std::move(charset)), url_(std::move(url)) {}

  plat::Result<std::string> documentCharset() override {
    if (!charset_) return plat::Error{QZ_ERROR_NOT_SUPPORTED};
    return *charset_;
  }
  plat::Result<plat::host::Location> location() override {
    if (!url_) return plat::Error{QZ_ERROR_NOT_SUPPORTED};
    plat::host::Location loc;
    loc.href = *url_;
    std::string_view rest = *url_;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
    }
    // Without a slash this is npos: substr(0, npos) then takes the whole rest as the host, and the
    // path becomes "/".
    const std::size_t slash = rest.find('/');
    loc.host = std::string(rest.substr(0, slash));
    loc.pathname = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (auto q = loc.pathname.find_first_of("?#"); q != std::string::npos) loc.pathname.resize(q);
    // Searched from the right; with no colon the hostname equals the host and the port keeps its
    // default.
    const std::size_t colon = loc.host.rfind(':');
    loc.hostname = loc.host.substr(0, colon);
    if (colon != std::string::npos) loc.port = loc.host.substr(colon + 1);
    return loc;
  }
  plat::Result<HWND> browserWindow() override { return plat::Error{QZ_ERROR_NOT_SUPPORTED}; }
  plat::Result<HWND> tabWindow() override { return plat::Error{QZ_ERROR_NOT_SUPPORTED}; }
  // Reports success without going anywhere, so the object carries on as if the page had accepted
  // the request.
  plat::Status navigate(std::string_view url) override {
    std::cerr << "qzhost: navigate " << url << '\n';
    return plat::Done{};
  }
  plat::Status insertAdjacentHtml(std::string_view target, std::string_view where,
                                  std::string_view html) override {
    std::cerr << "qzhost: insertAdjacentHTML " << target << ' ' << where << ' ' << html << '\n';
    return plat::Done{};
  }

 private:
  std::optional<std::string> charset_, url_;
};

// Turns a result into the nearest JSON value. Doubles have a case of their own, because the
// conversion to a 64-bit integer further down would drop their fraction.
json variantToJson(const com::Variant& v) {
  switch (v.type()) {
    case com::kVT_EMPTY:
    case com::kVT_NULL:
      return nullptr;
    case com::kVT_BSTR:
      return toUtf8(v.bstr().view());
    case com::kVT_BOOL:
      // Compared with zero because a true VARIANT_BOOL is -1, not 1.
      return v.boolValue() != 0;
    case com::kVT_R8:
      return v.r8();
    // The integer conversion comes first so that the integer types appear as JSON numbers. What
    // cannot become a number is tried as text, and the rest is reported by its type number.
    default: {
      com::Variant n;
      if (com::changeType(n, v, com::kVT_I8) == com::kS_OK) return n.i8();
      com::Variant t;
      if (com::changeType(t, v, com::kVT_BSTR) == com::kS_OK) return toUtf8(t.bstr().view());
      return "<variant type " + std::to_string(v.type()) + ">";
    }
  }
}

bool isNumberType(VARTYPE t) {
  switch (t) {
    case com::kVT_I1: case com::kVT_UI1: case com::kVT_I2: case com::kVT_UI2:
    case com::kVT_I4: case com::kVT_UI4: case com::kVT_INT: case com::kVT_UINT:
    case com::kVT_I8: case com::kVT_UI8: case com::kVT_R8:
      return true;
    default:
      return false;
  }
}

// Whole decimal numbers only; anything else goes as text (the object coerces or refuses it).
std::optional<int64_t> parseInteger(const std::string& text) {
  // The longest 64-bit value has 19 digits and a sign, so 20 characters are enough.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // Checked by hand because stoll would skip leading blanks and stop quietly at the x in 12x.
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  // Nineteen digits can still be too large: 9223372036854775808 makes stoll throw, and the value
  // then goes as text.
  try {
    return std::stoll(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// What lasts from one command to the next. The object is replaced by each create, the site is kept
// until another site command, and the parameters are used up by one create even if it fails. The
// output stream is held by reference and has to outlive the host.
struct Host::State {
  std::ostream& out;
  std::shared_ptr<plat::host::Site> site;
  std::vector<std::pair<std::u16string, std::u16string>> params;
  com::ComPtr<com::Dispatch> object;

  explicit State(std::ostream& o) : out(o) {}

  // The member's parameter types from the object's member table (when it offers one).
  const com::Member* member(DISPID id, com::MemberKind kind) {
    // An object without a member table gives null here, and argument then treats the parameter as
    // undeclared.
    const com::DispatchTable* table = com::memberTableOf(*object);
    return table ? table->find(id, kind) : nullptr;
  }

  // Chooses the variant by the declared type, not by how the text looks. For a number parameter 42
  // becomes an I4, 3000000000 an I8 and 4x stays text; without a declaration 42 is text too.
  com::Variant argument(const Word& w, const com::Param* declared) {
    if (w.null) {
      // A null text for a text parameter (a script's null); an omitted argument otherwise.
      if (!declared || declared->type == com::kVT_BSTR || declared->type == com::kVT_VARIANT) {
        return com::Variant::null();
      }
      return com::Variant::missing();
    }
    if (declared && isNumberType(declared->type)) {
      if (auto n = parseInteger(w.text)) {
        if (*n >= INT32_MIN && *n <= INT32_MAX) return com::Variant::i4(static_cast<int32_t>(*n));
        return com::Variant::i8(*n);
      }
    }
    return com::Variant::bstr(toWide(w.text));
  }

  HRESULT dispidOf(const std::string& name, DISPID& id) {
    // A named variable, because names holds a pointer into it that must stay valid during the
    // call.
    const std::u16string wide = toWide(name);
    const char16_t* names[] = {wide.c_str()};
    return object->getIdsOfNames(com::kIID_NULL, names, 1, com::kLOCALE_USER_DEFAULT, &id);
  }

  // Reads LastErrCode / LastErrMsg when the object has them.
  void lastError(json& line) {
    // Both keys are set to null first, so they are present even when there is no object or it
    // lacks the members.
    line["LastErrCode"] = nullptr;
    line["LastErrMsg"] = nullptr;
    if (!object) return;
    for (const char* name : {"LastErrCode", "LastErrMsg"}) {
      DISPID id = 0;
      // These members are optional: a failed look-up or read leaves null and does not make the
      // command fail.
      if (dispidOf(name, id) != com::kS_OK) continue;
      com::DispParams none;
      com::Variant value;
      if (object->invoke(id, com::kIID_NULL, com::kLOCALE_USER_DEFAULT, com::kDISPATCH_PROPERTYGET,
                         &none, &value, nullptr, nullptr) == com::kS_OK) {
        line[name] = variantToJson(value);
      }
    }
  }

  void fail(json& line, const std::string& why, std::optional<HRESULT> hr = std::nullopt) {
    line["error"] = why;
    if (hr) line["hresult"] = hresultText(*hr);
  }

  // Runs one parsed command into line; false when it failed.
  bool run(const Command& cmd, json& line) {
    line["result"] = nullptr;
    switch (cmd.op) {
      case Op::Site:
        site = std::make_shared<ScriptedSite>(cmd.charset, cmd.url);
        return true;
      case Op::Param:
        // Relies on the parser to have supplied a value for this command, since args[0] is read
        // unchecked.
        params.emplace_back(toWide(cmd.name), toWide(cmd.args[0].text));
        return true;
      case Op::Destroy:
        if (!object) {
          fail(line, "no object");
          return false;
        }
        release();
        return true;
      case Op::Sleep:
        sleep(cmd.sleepMs);
        return true;
      case Op::Create:
        return create(cmd.name, line);
      default:
        return invokeCommand(cmd, line);
    }
  }

  bool create(const std::string& progId, json& line) {
    // The old object goes first, so two never exist side by side, and after a failed create there
    // is none.
    release();
    auto created = com::createDispatch(progId);
    if (!created) {
      fail(line, "cannot create \"" + progId + "\"", created.hr());
      params.clear();
      return false;
    }
    object = std::move(*created);
    // The container's order: the client site first, then the object-tag parameters.
    void* p = nullptr;
    if (site && object->queryInterface(com::kIID_IOleObject, &p) == com::kS_OK) {
      // queryInterface has already added a reference; adopt takes that one over, and the pointer
      // releases it at the end of the block.
      auto ole = com::ComPtr<com::OleObject>::adopt(static_cast<com::OleObject*>(p));
      ole->setClientSite(site);
    }
    p = nullptr;
    if (object->queryInterface(com::kIID_IPersistPropertyBag, &p) == com::kS_OK) {
      auto persist =
          com::ComPtr<com::PersistPropertyBag>::adopt(static_cast<com::PersistPropertyBag*>(p));
      // One or the other, as the interface expects: initNew for an object without saved state,
      // load when there are parameters.
      if (params.empty()) {
        persist->initNew();
      } else {
        auto bag = com::makeObject<com::MemoryPropertyBag>();
        for (auto& [name, value] : params) bag->set(name, value);
        persist->load(*bag);
      }
    }
    params.clear();
    lastError(line);
    return true;
  }

  // Handles calls, property reads and property writes. The flags tell invoke what is wanted and
  // the kind finds the matching entry in the member table, so the two have to be changed together.
  bool invokeCommand(const Command& cmd, json& line) {
    if (!object) {
      fail(line, "no object: create one first");
      return false;
    }
    DISPID id = 0;
    if (HRESULT hr = dispidOf(cmd.name, id); hr != com::kS_OK) {
      fail(line, "no member \"" + cmd.name + "\"", hr);
      return false;
    }
    WORD flags = com::kDISPATCH_METHOD;
    com::MemberKind kind = com::MemberKind::Method;
    if (cmd.op == Op::Get) {
      flags = com::kDISPATCH_PROPERTYGET;
      kind = com::MemberKind::PropertyGet;
    } else if (cmd.op == Op::Put) {
      flags = com::kDISPATCH_PROPERTYPUT;
      kind = com::MemberKind::PropertyPut;
    }
    const com::Member* m = member(id, kind);

    // Arguments in reverse order, as Invoke takes them.
    std::vector<com::Variant> args;
    const std::size_t n = cmd.args.size();
    args.resize(n);
    // With three arguments the first goes to args[2] and the last to args[0]. Arguments beyond the
    // declared ones are passed without a type and so go as text.
    for (std::size_t k = 0; k < n; ++k) {
      const com::Param* declared = nullptr;
      if (m && k < m->params.size()) declared = &m->params[k];
      args[n - 1 - k] = argument(cmd.args[k], declared);
    }
    DISPID putId = com::kDISPID_PROPERTYPUT;
    com::DispParams dp;
    dp.rgvarg = args.empty() ? nullptr : args.data();
    dp.cArgs = static_cast<UINT>(n);
    // Automation expects the new value of a property write to be a named argument with this id.
    // putId is a local that has to live until invoke returns.
    if (cmd.op == Op::Put) {
      dp.rgdispidNamedArgs = &putId;
      dp.cNamedArgs = 1;
    }
    com::Variant result;
    com::ExcepInfo excep;
    UINT argErr = 0;
    const HRESULT hr = object->invoke(id, com::kIID_NULL, com::kLOCALE_USER_DEFAULT, flags, &dp,
                                      cmd.op == Op::Put ? nullptr : &result, &excep, &argErr);
    if (hr != com::kS_OK) {
      std::string why = "invoke failed";
      if (hr == com::kDISP_E_EXCEPTION) why += " (exception " + hresultText(excep.scode) + ")";
      // argErr is an index into the reversed array, so n - argErr is the position in the script
      // counted from 1: with three arguments, index 2 is the first.
      if (hr == com::kDISP_E_TYPEMISMATCH || hr == com::kDISP_E_OVERFLOW) {
        why += " at argument " + std::to_string(n - argErr);
      }
      fail(line, why, hr);
      lastError(line);
      return false;
    }
    line["result"] = variantToJson(result);
    lastError(line);
    return true;
  }

  // The site and pending parameters stay for the next create.
  void release() { object.reset(); }

  // Waits without blocking the object's messages. It pumps before looking at the time, so even a
  // sleep of 0 ms handles what is waiting.
  void sleep(long ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    const int wake = plat::messageQueueWakeDescriptor();
    while (true) {
      pump();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      // Wakes when a message arrives, or after 100 ms at the latest, so the queue is looked at
      // regularly even without a signal. The cap also keeps the value within an int.
      pollfd pfd{wake, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  void pump() {
    plat::Message msg;
    while (plat::peekMessage(msg)) {
      // Quit ends only this round of pumping; the script goes on with its next line.
      if (msg.message == plat::msg::Quit) break;
      plat::dispatchMessage(msg);
    }
  }
};

Host::Host(std::ostream& out) : state_(std::make_unique<State>(out)) {
  plat::ensureMessageQueue();
}

Host::~Host() { state_->release(); }

void Host::pumpMessages() { state_->pump(); }
void Host::destroy() { state_->release(); }

// True for a skipped line, which writes nothing, and for a command that worked. A line that cannot
// be parsed is still answered, with its number and the error.
bool Host::runLine(std::size_t lineNumber, std::string_view text) {
  ParsedLine parsed = parseLine(text);
  if (parsed.skip) return true;
  json line;
  line["line"] = lineNumber;
  bool ok = false;
  if (!parsed.command) {
    line["error"] = parsed.error;
  } else {
    line["op"] = std::string(opName(parsed.command->op));
    ok = state_->run(*parsed.command, line);
    // Commands that ended before reading the error members, such as site, sleep or a failed
    // create, get them here, so every command that ran reports both keys.
    if (!line.contains("LastErrCode")) state_->lastError(line);
  }
  // With its default setting dump throws on text that is not valid UTF-8; replace keeps the line
  // and substitutes the bad bytes.
  state_->out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  // Flushed line by line, so a program reading through a pipe gets each answer before it sends the
  // next command.
  state_->out.flush();
  state_->pump();
  return ok;
}

int runScript(std::istream& in, std::ostream& out) {
  Host host(out);
  std::string text;
  std::size_t number = 0;
  bool allOk = true;
  while (std::getline(in, text)) {
    ++number;
    // Drops a UTF-8 byte order mark, three bytes that some editors put at the start, which would
    // otherwise become part of the first command.
    if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    // A failed line does not stop the script; it only turns the exit code into 1.
    if (!host.runLine(number, text)) allOk = false;
  }
  host.destroy();
  return allOk ? 0 : 1;
}

}  // namespace qz::qzhost
