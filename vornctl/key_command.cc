/*
 * Turns the arguments of the key command into a KeyCommand and hands it to ExportKey or ImportKey,
 * whose result is the exit status. The arguments are checked in full before the configuration is
 * loaded.
 */
#include "vornctl/key_command.h"

#include <cstdio>
#include <optional>

#include "vornctl/commands.h"
#include "vornctl/help.h"
#include "vornctl/usage.h"
#include "vornlib/config.h"

namespace vornctl {
namespace {

int Usage() { return UsageError(help::kKeyHelp); }

}  // namespace

int Failed(const std::string& line) {
  std::fprintf(stderr, "vornctl: %s\n", line.c_str());
  return 1;
}

int RunKey(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "export" && args[0] != "import")) return Usage();
  std::optional<std::string> file, passphraseFile, passwordFile;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--passphrase-file" || a == "--password-file") {
      // The next argument is taken as the value even if it starts with a dash; a repeated option
      // keeps the last one.
      if (i + 1 >= args.size()) return Usage();
      (a == "--passphrase-file" ? passphraseFile : passwordFile) = args[++i];
    } else if (!file && !a.empty() && a[0] != '-') {
      file = a;
    } else {
      // A second file name, an empty argument or an unknown option ends up here.
      return Usage();
    }
  }
  if (!file) return Usage();
  const vorn::Config& config = vorn::InitConfig();
  KeyCommand cmd{*file, vorn::Join(config.WorkDir, vorn::VORNCliKey()), SecretSource(passphraseFile),
                 SecretSource(passwordFile)};
  return args[0] == "export" ? ExportKey(cmd) : ImportKey(cmd);
}

}  // namespace vornctl
