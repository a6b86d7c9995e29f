// Prints how long the release trust path takes on the largest inputs the
// system accepts: Verify of a 65536-byte envelope, and Decode and Encode of
// an active record holding two such envelopes (the readJSON limit).
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/releases/decode.h"
#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/envelope.h"
#include "internal/store/records.h"
#include "tests/support/signing.h"

namespace {

template <typename F>
double MicrosPerCall(int rounds, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / rounds;
}

}  // namespace

int main() {
  using namespace updater;
  const testing::SigningKey key("beta");
  const releases::Keys keys = key.Keys();
  const std::string payload = testing::ManifestJSON(testing::ValidManifest());
  std::string envelope = testing::SignedEnvelope(key, payload);
  // Fill up to the size limit with white space after the document.
  envelope.append(releases::kMaxEnvelopeSize - envelope.size(), ' ');

  const record active{.Signed = {envelope}, .Previous = {envelope}, .Pending = true};
  const std::string text = releases::Encode(active);

  constexpr int kRounds = 2000;
  bool ok = true;
  const double verify = MicrosPerCall(kRounds, [&] { ok &= releases::Verify(envelope, keys).has_value(); });
  const double decode = MicrosPerCall(kRounds, [&] {
    record back;
    ok &= releases::Decode(text, back).has_value();
  });
  const double encode = MicrosPerCall(kRounds, [&] { ok &= !releases::Encode(active).empty(); });
  if (!ok) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  std::printf("Verify of a %zu-byte envelope: %.1f us\n", envelope.size(), verify);
  std::printf("Decode of a %zu-byte active record: %.1f us (%.0f MB/s)\n", text.size(), decode,
              static_cast<double>(text.size()) / decode);
  std::printf("Encode of the same record: %.1f us\n", encode);
  return 0;
}
