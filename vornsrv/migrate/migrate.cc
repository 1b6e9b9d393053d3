/*
 * Copies a store into a target and checks the result. CopyAndVerify first puts all rows through
 * CopyAllRows, then walks the source's block files, skipping those whose block count the target
 * already matches, then calls Finish and lets Verify compare both sides. Rows are put again on
 * every run, so a target must accept a row it already holds. The source's counts are taken once at
 * the start and serve both the check and the summary.
 */
#include "vornsrv/migrate/migrate.h"

#include <fmt/format.h>

#include <algorithm>

namespace vornsrv::migrate {
namespace {

// The target reports bare codes, so its failures get their wording here; the source's errors
// already carry a message and are passed on as they are.
std::unexpected<tovel::Error> Refused(const std::string& what, Code code) {
  return tovel::Fail(fmt::format("the target refused {} (code {})", what, code));
}

// Puts every row of one kind through put.
template <class Row, class Walk, class Put, class Name>
tovel::Result<void> CopyRows(Walk walk, Put put, Name name) {
  // The row is named only when its put fails, so no label is formatted for rows that go through.
  return walk([&](const Row& row) -> tovel::Result<void> {
    if (auto r = put(row); !r) return Refused(name(row), r.error());
    return {};
  });
}

// The first count that differs, as "nodes: source 5, target 4".
std::string FirstDifference(const StoreCounts& src, const StoreCounts& dst) {
  // The order decides which difference is named when several exist: with both accounts and nodes
  // short, only accounts is reported.
  const std::pair<const char*, uint64_t StoreCounts::*> fields[] = {
      {"accounts", &StoreCounts::accounts}, {"keys", &StoreCounts::keys},
      {"enrolment codes", &StoreCounts::codes}, {"used sign-ins", &StoreCounts::signins},
      {"nodes", &StoreCounts::nodes}, {"extended attributes", &StoreCounts::xattrs},
      {"blocks", &StoreCounts::blocks}, {"block bytes", &StoreCounts::blockBytes}};
  for (auto [name, field] : fields)
    if (src.*field != dst.*field) return fmt::format("{}: source {}, target {}", name, src.*field, dst.*field);
  // Reached only with equal counts; Verify calls this after finding them unequal.
  return "";
}

// Accounts go first and nodes come before their extended attributes, so a target that checks
// references finds the owner in place. The first failure ends the copy, and later kinds are not
// started.
tovel::Result<void> CopyAllRows(SqliteExport& from, StoreImport& to) {
  auto id = [](const char* kind, uint64_t n) { return fmt::format("{} {}", kind, n); };
  if (auto r = CopyRows<AccountRow>([&](auto v) { return from.Accounts(v); },
                                    [&](const AccountRow& a) { return to.PutAccount(a); },
                                    [&](const AccountRow& a) { return id("account", a.id); });
      !r)
    return r;
  if (auto r = CopyRows<KeyRow>([&](auto v) { return from.Keys(v); }, [&](const KeyRow& k) { return to.PutKey(k); },
                                [&](const KeyRow& k) { return id("key", k.id); });
      !r)
    return r;
  if (auto r = CopyRows<CodeRow>([&](auto v) { return from.Codes(v); }, [&](const CodeRow& c) { return to.PutCode(c); },
                                 [&](const CodeRow& c) { return id("an enrolment code of account", c.accId); });
      !r)
    return r;
  if (auto r = CopyRows<SigninRow>([&](auto v) { return from.Signins(v); },
                                   [&](const SigninRow& s) { return to.PutSignin(s); },
                                   [](const SigninRow&) { return std::string("a used sign-in"); });
      !r)
    return r;
  if (auto r = CopyRows<NodeRow>([&](auto v) { return from.Nodes(v); }, [&](const NodeRow& n) { return to.PutNode(n); },
                                 [&](const NodeRow& n) { return id("inode", n.attr.inode); });
      !r)
    return r;
  return CopyRows<XattrRow>([&](auto v) { return from.Xattrs(v); }, [&](const XattrRow& x) { return to.PutXattr(x); },
                            [&](const XattrRow& x) { return id("an extended attribute of inode", x.inode); });
}

// The totals are compared first, which needs no block data. The file list is the source's, so a
// file whose blocks exist only in the target shows up through those totals.
tovel::Result<void> Verify(SqliteExport& from, StoreImport& to, const Summary& s,
                           const std::vector<std::pair<uint64_t, uint64_t>>& files) {
  auto counts = to.Counts();
  if (!counts) return Refused("counting its rows", counts.error());
  if (*counts != s.counts) return tovel::Fail("verification failed: " + FirstDifference(s.counts, *counts));
  for (auto [inode, n] : files) {
    auto want = from.Digests(inode);
    if (!want) return std::unexpected(want.error());
    auto got = to.ReadBackDigests(inode);
    if (!got) return Refused(fmt::format("reading back inode {}", inode), got.error());
    // Blocks are compared by position, so both lists must come in the same index order. With 0, 1,
    // 2 wanted and 0, 2 read back, position 1 holds index 2 and block 1 is reported missing.
    for (size_t i = 0; i < want->size(); ++i) {
      uint64_t index = (*want)[i].first;
      if (i >= got->size() || (*got)[i].first != index)
        return tovel::Fail(fmt::format("verification failed: inode {} block {} is missing in the target", inode, index));
      if ((*got)[i].second != (*want)[i].second)
        return tovel::Fail(
            fmt::format("verification failed: inode {} block {} reads back with another digest", inode, index));
    }
    // The loop covers the source's blocks only; surplus ones at the end of the target's list are
    // caught here.
    if (got->size() != want->size())
      return tovel::Fail(fmt::format("verification failed: inode {} has {} blocks in the target, {} in the source",
                                     inode, got->size(), want->size()));
  }
  return {};
}

}  // namespace

tovel::Result<Summary> CopyAndVerify(SqliteExport& from, StoreImport& to, const Options& opts) {
  Summary s;
  auto counts = from.Counts();
  if (!counts) return std::unexpected(counts.error());
  s.counts = *counts;
  if (auto r = CopyAllRows(from, to); !r) return std::unexpected(r.error());

  auto files = from.BlockFiles();
  if (!files) return std::unexpected(files.error());
  uint64_t done = 0;
  for (auto [inode, n] : *files) {
    auto have = to.BlockCount(inode);
    if (!have) return Refused(fmt::format("counting the blocks of inode {}", inode), have.error());
    // Only the count is compared: 3 of 5 blocks means the whole file is put again, while equal
    // counts with other contents are left for Verify to report.
    if (*have == n) {
      ++s.filesSkipped;
    } else {
      // Tested only when another file needs copying. With a limit of 2, the third such file ends
      // the run before Finish, leaving verified false; with just two to copy, the run completes.
      if (opts.stopAfterFiles != 0 && s.filesCopied == opts.stopAfterFiles) return s;
      auto blocks = from.Blocks(inode);
      if (!blocks) return std::unexpected(blocks.error());
      if (auto r = to.PutBlocks(inode, *blocks); !r)
        return Refused(fmt::format("the blocks of inode {}", inode), r.error());
      ++s.filesCopied;
    }
    // Skipped files count as well. An interval of 2 over 5 files prints after files 2 and 4; an
    // interval of 0 is raised to 1, since a remainder by zero is undefined.
    if (++done % std::max<uint64_t>(opts.progressEvery, 1) == 0)
      opts.print(fmt::format("migrate: {} of {} files ({} copied, {} there already)", done, files->size(),
                             s.filesCopied, s.filesSkipped));
  }
  if (auto r = to.Finish(); !r) return Refused("the end of the copy", r.error());
  if (auto r = Verify(from, to, s, *files); !r) return std::unexpected(r.error());
  s.verified = true;
  opts.print(SummaryLine(s));
  return s;
}

std::string SummaryLine(const Summary& s) {
  return fmt::format("migrated: {} accounts, {} nodes, {} blocks ({} bytes); verified", s.counts.accounts,
                     s.counts.nodes, s.counts.blocks, s.counts.blockBytes);
}

}  // namespace vornsrv::migrate
