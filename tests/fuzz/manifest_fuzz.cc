// Validate, SafePath and the archive entry rules.
//
// The first byte picks what the rest of the input is:
// - a manifest document, or the changes to a valid manifest: Validate
//   reports exactly the first rule group that a model of the rules finds
//   broken (the address only as far as a plain model can judge it), and
//   passes nothing that breaks a rule;
// - a path: SafePath says yes exactly for 1 to 239 bytes without "\", ":"
//   or NUL whose "/"-separated elements are non-empty and neither "." nor
//   "..", and whatever it passes stays inside the directory it is joined to;
//   an archive entry that passes the entry rules has such a name, no element
//   ending in a dot or space, no device name, and is never a link.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/releases/decode.h"
#include "internal/releases/encode.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "internal/releases/safe_path.h"
#include "internal/zip/entry_rules.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace updater::fuzz {
namespace {

using releases::Manifest;

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> elements;
  for (;;) {
    const std::size_t slash = path.find('/');
    elements.push_back(path.substr(0, slash));
    if (slash == path.npos) return elements;
    path.remove_prefix(slash + 1);
  }
}

bool ModelSafePath(std::string_view path) {
  if (path.empty() || path.size() > 239) return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != path.npos) return false;
  for (const std::string_view element : Elements(path)) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

bool IsHex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The message of the first rule group, before the address, that `m` breaks; empty if none.
std::string ModelBeforeAddress(const Manifest& m) {
  const std::string identity = "unsupported release identity or updater format";
  if (m.Schema != 1 || m.Channel != "beta" || m.Sequence < 1 || m.Sequence > releases::kMaxSequence ||
      !releases::IsIdentifier(m.Build)) {
    return identity;
  }
  if ((m.Platform != releases::kWindowsPlatform && m.Platform != releases::kMacPlatform) || m.MinUpdater != 1) {
    return identity;
  }
  if (m.Size < 1 || m.Size > releases::kMaxArchiveSize || m.UnpackedSize < 1 ||
      m.UnpackedSize > releases::kMaxUnpackedSize) {
    return "release size outside supported limits";
  }
  if (!IsHex(m.SHA256)) return "invalid release hash";
  return "";
}

// What any address that passes must look like: https (any case), a
// non-empty authority without "@", no query or fragment beyond a lone "?" or "#".
bool AddressLooksAllowed(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme;
  for (const char c : url.substr(0, 8)) scheme += Lower(c);
  if (scheme != "https://") return false;
  const std::string_view rest = url.substr(8);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != authority.npos) return false;
  const std::size_t question = rest.find('?');
  const std::size_t hash = rest.find('#');
  if (hash != rest.npos && hash + 1 != rest.size()) return false;
  if (question != rest.npos && question < hash && question + 1 != std::min(hash, rest.size())) return false;
  return true;
}

// An address any RFC 3986 reader takes: https, a plain host name, an optional
// port and a plain path.
bool AddressPlainlyGood(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  std::string_view rest = url.substr(8);
  const std::size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == rest.npos ? std::string_view() : rest.substr(slash);
  if (const std::size_t colon = host.find(':'); colon != host.npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) return false;
    host = host.substr(0, colon);
  }
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != host.npos) return false;
  return path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-~") == path.npos;
}

void CheckManifest(const Manifest& m) {
  const Status valid = m.Validate();
  const std::string got = valid ? "" : valid.error().message();
  const std::string context = releases::Encode(m) + " -> " + got;
  if (const std::string before = ModelBeforeAddress(m); !before.empty()) {
    FUZZ_CHECK(got == before, context);
    return;
  }
  const std::string address = "release URL must be HTTPS without credentials or query";
  if (got == address) {
    FUZZ_CHECK(!AddressPlainlyGood(m.URL), context);
    return;
  }
  FUZZ_CHECK(AddressLooksAllowed(m.URL), context);
  std::string expected;
  if (!ModelSafePath(m.Entrypoint)) {
    expected = "invalid entrypoint";
  } else if (m.Platform == releases::kWindowsPlatform && m.Entrypoint != "Quellstorm.exe") {
    expected = "unexpected Windows entrypoint";
  } else if (m.Platform == releases::kMacPlatform && m.Entrypoint != "Quellstorm.app") {
    expected = "unexpected Mac entrypoint";
  }
  FUZZ_CHECK(got == expected, context);
}

// A valid manifest with some fields replaced from the input, so that most
// runs reach the later rule groups.
Manifest Changed(FuzzedDataProvider& input) {
  const bool mac = input.ConsumeBool();
  Manifest m{.Schema = 1,
             .Channel = "beta",
             .Sequence = 7,
             .Build = "2026.12-rc1",
             .Platform = mac ? releases::kMacPlatform : releases::kWindowsPlatform,
             .MinUpdater = 1,
             .URL = "https://cdn.example.com/beta/7.zip",
             .Size = 1024,
             .UnpackedSize = 4096,
             .SHA256 = std::string(64, 'a'),
             .Entrypoint = mac ? "Quellstorm.app" : "Quellstorm.exe"};
  const auto changes = input.ConsumeIntegral<std::uint16_t>();
  const auto text = [&] { return input.ConsumeRandomLengthString(300); };
  const auto near = [&](auto base) { return base + input.ConsumeIntegralInRange<std::int64_t>(-2, 2); };
  if (changes & 1 << 0) m.Schema = near(1);
  if (changes & 1 << 1) m.Channel = text();
  if (changes & 1 << 2)
    m.Sequence = input.ConsumeBool() ? input.ConsumeIntegral<std::uint64_t>()
                                     : near(static_cast<std::int64_t>(releases::kMaxSequence));
  if (changes & 1 << 3) m.Build = text();
  if (changes & 1 << 4) m.Platform = text();
  if (changes & 1 << 5) m.MinUpdater = near(1);
  if (changes & 1 << 6) m.URL = text();
  if (changes & 1 << 7)
    m.Size = input.ConsumeBool() ? input.ConsumeIntegral<std::int64_t>() : near(releases::kMaxArchiveSize);
  if (changes & 1 << 8) {
    m.UnpackedSize = input.ConsumeBool() ? input.ConsumeIntegral<std::int64_t>() : near(releases::kMaxUnpackedSize);
  }
  if (changes & 1 << 9) m.SHA256 = text();
  if (changes & 1 << 10) m.Entrypoint = text();
  return m;
}

void CheckPath(std::string_view path) {
  const bool safe = releases::SafePath(path);
  FUZZ_CHECK(safe == ModelSafePath(path), std::string(path));
  if (safe) {
    namespace fs = std::filesystem;
    const fs::path root = "/release/root";
    const std::string joined = (root / fs::path(path)).lexically_normal().generic_string();
    FUZZ_CHECK(joined.starts_with("/release/root/") && joined.size() > root.string().size() + 1, joined);
  }
}

bool ReservedDevice(std::string_view element) {
  std::string base;
  for (const char c : element.substr(0, element.find('.'))) base += Lower(c);
  while (base.ends_with(' ')) base.pop_back();  // "aux .txt" is AUX too
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9';
}

void CheckEntry(std::uint8_t type_byte, std::string_view stored) {
  const EntryType type = static_cast<EntryType>(type_byte % 4);
  EntryRules rules("windows-amd64");
  const auto checked = rules.Check(stored, type);
  const std::string name(stored.ends_with('/') ? stored.substr(0, stored.size() - 1) : stored);
  if (!checked) return;
  FUZZ_CHECK(checked->name == name, name);
  FUZZ_CHECK(checked->directory == (stored.ends_with('/') || type == EntryType::kDirectory), name);
  FUZZ_CHECK(ModelSafePath(name), name);
  FUZZ_CHECK(type != EntryType::kSymlink && (type != EntryType::kSpecial || checked->directory), name);
  for (const std::string_view element : Elements(name)) {
    FUZZ_CHECK(!element.ends_with('.') && !element.ends_with(' '), name);
    FUZZ_CHECK(!ReservedDevice(element), name);
    for (const char c : element)
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && !std::string_view("<>\"|?*").contains(c), name);
  }
  // The same name again, in any letter case, is a duplicate.
  const auto again = rules.Check(stored, EntryType::kRegular);
  FUZZ_CHECK(!again && again.error().message().starts_with("duplicate archive entry: "), name);
  const std::string lower = LowerCaseName(name);
  FUZZ_CHECK(IsValidUTF8(lower), lower);
  FUZZ_CHECK(LowerCaseName(lower) == lower, lower);
}

}  // namespace
}  // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace updater;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest = fuzz::Text(data + 1, size - 1);
  switch (selector % 4) {
    case 0: {
      releases::Manifest manifest;
      if (releases::Decode(rest, manifest)) fuzz::CheckManifest(manifest);
      break;
    }
    case 1: {
      FuzzedDataProvider input(data + 1, size - 1);
      fuzz::CheckManifest(fuzz::Changed(input));
      break;
    }
    case 2:
      fuzz::CheckPath(rest);
      break;
    default:
      fuzz::CheckPath(rest);
      fuzz::CheckEntry(static_cast<std::uint8_t>(selector >> 2), rest);
      break;
  }
  return 0;
}
