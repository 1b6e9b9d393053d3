/*
 * Turns a StatusReport into one line of JSON and back. The writer joins members by hand in a fixed
 * order; the reader looks them up by name, so their order does not matter to it. Fields remembers
 * the first error of one object through a run of reads, and Done must be asked before the results
 * are relied on. A member's name and kind have to agree on both sides.
 */
#include "vorncli/status/report.h"

#include <fmt/format.h>

#include <concepts>
#include <cstdint>

#include "vorncli/status/json.h"

namespace vorncli::status {
namespace {

using json::Value;

void appendMember(std::string& out, std::string_view name, std::string_view text) {
  json::AppendString(out, name);
  out += ':';
  json::AppendString(out, text);
}

template <std::integral N>
void appendMember(std::string& out, std::string_view name, N number) {
  json::AppendString(out, name);
  out += fmt::format(":{}", number);
}

// Reads the members of one object into a record, by name and kind.
class Fields {
 public:
  // The object is borrowed and must outlive this reader. A null pointer or another kind sets err_
  // at once, and get returns on a set err_ before it touches object_.
  Fields(const Value* object, std::string_view where) : object_(object), where_(where) {
    if (object_ == nullptr || object_->kind != Value::Kind::Object) err_ = fmt::format("{}: object expected", where);
  }

  void Text(std::string_view name, std::string& into) {
    if (const Value* v = get(name, Value::Kind::String)) into = v->text;
  }
  void Number(std::string_view name, uint64_t& into) {
    const Value* v = get(name, Value::Kind::Number);
    if (v == nullptr) return;
    if (auto n = v->Unsigned()) into = *n;
    else fail(name, "not a whole number in range");
  }
  void Number(std::string_view name, int64_t& into) {
    const Value* v = get(name, Value::Kind::Number);
    if (v == nullptr) return;
    if (auto n = v->Signed()) into = *n;
    else fail(name, "not a whole number in range");
  }
  // Reads through the 64-bit overload and then narrows, so 4294967296 is refused rather than
  // wrapped to 0. If that read fails, n is still 0 and into becomes 0, unlike the other overloads,
  // which leave it unchanged; the error is already recorded.
  void Number(std::string_view name, uint32_t& into) {
    uint64_t n = 0;
    Number(name, n);
    if (n > UINT32_MAX) fail(name, "not a whole number in range");
    else into = static_cast<uint32_t>(n);
  }
  // Null after any error of this object, so call Done before using the pointer.
  const Value* Array(std::string_view name) { return get(name, Value::Kind::Array); }
  const Value* Object(std::string_view name) { return get(name, Value::Kind::Object); }

  tovel::Result<void> Done() const {
    if (!err_.empty()) return tovel::Fail(err_);
    return {};
  }

 private:
  // The member; missing or of another kind is an error.
  const Value* get(std::string_view name, Value::Kind kind) {
    if (!err_.empty()) return nullptr;
    const Value* v = object_->Find(name);
    if (v == nullptr || v->kind != kind) {
      fail(name, v == nullptr ? "missing" : "of the wrong kind");
      return nullptr;
    }
    return v;
  }
  void fail(std::string_view name, std::string_view what) {
    // The first error is kept, since it names the member where reading went wrong.
    if (err_.empty()) err_ = fmt::format("{}.{}: {}", where_, name, what);
  }

  const Value* object_;
  std::string where_;
  std::string err_;
};

}  // namespace

// One figure above zero in one file is enough. The error text is not considered, and a report
// without files is not pending.
bool Pending(const StatusReport& report) {
  for (const auto& f : report.files) {
    if (f.pendingBytes > 0 || f.pushesInFlight > 0 || f.inFlightBytes > 0) return true;
  }
  return false;
}

std::string ToJson(const StatusReport& r) {
  std::string out = "{\"connection\":{";
  appendMember(out, "state", r.connection.state);
  out += ',';
  appendMember(out, "server", r.connection.server);
  out += ',';
  appendMember(out, "account", r.connection.account);
  out += ',';
  appendMember(out, "accountId", r.connection.accountId);
  out += ',';
  appendMember(out, "connectedSince", r.connection.connectedSince);
  out += ',';
  appendMember(out, "reconnects", r.connection.reconnects);
  out += "},\"files\":[";
  for (size_t i = 0; i < r.files.size(); ++i) {
    const FileFigures& f = r.files[i];
    // The comma goes before each file but the first, so an empty list gives [].
    if (i > 0) out += ',';
    out += '{';
    appendMember(out, "path", f.path);
    out += ',';
    appendMember(out, "inode", f.inode);
    out += ',';
    appendMember(out, "pendingBytes", f.pendingBytes);
    out += ',';
    appendMember(out, "inFlightBytes", f.inFlightBytes);
    out += ',';
    appendMember(out, "pushesInFlight", f.pushesInFlight);
    out += ',';
    appendMember(out, "error", f.error);
    out += '}';
  }
  out += "],\"cache\":{";
  appendMember(out, "storeBytes", r.cache.storeBytes);
  out += ',';
  appendMember(out, "savedBytes", r.cache.savedBytes);
  // What --wait waits on, at the top for scripts.
  out += "},\"pending\":";
  // Worked out from the files while writing; FromJson does not read it back, so it cannot disagree
  // with the figures.
  out += Pending(r) ? "true" : "false";
  out += '}';
  return out;
}

tovel::Result<StatusReport> FromJson(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  StatusReport r;
  // The pointers taken from top lead into doc, which therefore has to live until the last member
  // is read.
  Fields top(&*doc, "status");
  const Value* conn = top.Object("connection");
  const Value* files = top.Array("files");
  const Value* cache = top.Object("cache");
  // This must come before the loop below, which dereferences files: a missing array has left it
  // null, and only Done tells.
  if (auto ok = top.Done(); !ok) return std::unexpected(ok.error());

  Fields c(conn, "connection");
  c.Text("state", r.connection.state);
  c.Text("server", r.connection.server);
  c.Text("account", r.connection.account);
  c.Number("accountId", r.connection.accountId);
  c.Number("connectedSince", r.connection.connectedSince);
  c.Number("reconnects", r.connection.reconnects);
  if (auto ok = c.Done(); !ok) return std::unexpected(ok.error());

  for (const Value& item : files->items) {
    FileFigures f;
    Fields ff(&item, "files[]");
    ff.Text("path", f.path);
    ff.Number("inode", f.inode);
    ff.Number("pendingBytes", f.pendingBytes);
    ff.Number("inFlightBytes", f.inFlightBytes);
    ff.Number("pushesInFlight", f.pushesInFlight);
    ff.Text("error", f.error);
    if (auto ok = ff.Done(); !ok) return std::unexpected(ok.error());
    // Reached only when every member of this file was read; one bad entry makes the whole report
    // an error.
    r.files.push_back(std::move(f));
  }

  Fields k(cache, "cache");
  k.Number("storeBytes", r.cache.storeBytes);
  k.Number("savedBytes", r.cache.savedBytes);
  if (auto ok = k.Done(); !ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace vorncli::status
