// The deflate decoders behind entry data, zlib and ISA-L.
//
// The input is a raw deflate stream, after two bytes that pick the sizes of
// the input and output pieces. Each decoder gives the same outcome, and the
// same bytes unless the stream is invalid, whether it is fed in small pieces
// or all at once; and every stream that zlib decodes, the other decoders
// decode to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/zip/inflate.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace updater::fuzz {
namespace {

// Output beyond this is not compared: enough to see any difference.
constexpr std::size_t kOutputCap = 256 << 10;

enum class End { kFinished, kInvalid, kTruncated, kCapped };

struct Decoded {
  End end = End::kTruncated;
  std::string bytes;
};

Decoded Decode(Inflater& inflater, std::span<const std::byte> data, std::size_t in_piece, std::size_t out_piece) {
  inflater.Reset();
  Decoded decoded;
  std::vector<std::byte> out(out_piece);
  std::size_t offset = 0;
  for (;;) {
    const auto input = data.subspan(offset, std::min(in_piece, data.size() - offset));
    const auto step = inflater.Inflate(input, out);
    if (!step) return decoded.end = End::kInvalid, decoded;
    FUZZ_CHECK(step->consumed <= input.size() && step->produced <= out.size(), "step out of bounds");
    decoded.bytes.append(reinterpret_cast<const char*>(out.data()), step->produced);
    offset += step->consumed;
    if (step->finished) return decoded.end = End::kFinished, decoded;
    if (decoded.bytes.size() >= kOutputCap) return decoded.end = End::kCapped, decoded;
    // No progress with all input given: the stream is cut short.
    if (step->consumed == 0 && step->produced == 0 && offset == data.size()) return decoded;
  }
}

std::string Describe(const Decoded& d) {
  const char* ends[] = {"finished", "invalid", "truncated", "capped"};
  return std::string(ends[static_cast<int>(d.end)]) + " after " + std::to_string(d.bytes.size()) + " bytes";
}

// Equal up to where the shorter one was cut off by the cap.
bool SameBytes(const Decoded& a, const Decoded& b) {
  const std::size_t n = std::min(a.bytes.size(), b.bytes.size());
  if (a.end != End::kCapped && b.end != End::kCapped && a.bytes.size() != b.bytes.size()) return false;
  return a.bytes.compare(0, n, b.bytes, 0, n) == 0;
}

}  // namespace
}  // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace updater;
  using namespace updater::fuzz;
  if (size < 2) return 0;
  const std::size_t in_piece = 1 + data[0] % 64;
  const std::size_t out_piece = 1 + data[1] * 7 % 512;
  const auto stream = std::as_bytes(std::span(data + 2, size - 2));

  // zlib is the reference: whatever it decodes, every backend decodes to the
  // same bytes. ISA-L is laxer with codes a stream never uses (it finishes
  // some streams whose unused distance code zlib calls invalid); what it then
  // delivers is still held to the entry's declared size and CRC-32.
  std::optional<Decoded> reference;
  std::vector<std::pair<InflateBackend, Decoded>> whole;
  for (const InflateBackend backend : InflateBackends()) {
    auto inflater = NewInflater(backend);
    const Decoded all = Decode(*inflater, stream, stream.size() + 1, kOutputCap);
    const Decoded pieces = Decode(*inflater, stream, in_piece, out_piece);
    const std::string context = "backend " + std::to_string(static_cast<int>(backend)) + ": whole " + Describe(all) +
                                ", pieces " + Describe(pieces);
    // Decoding in pieces never changes the outcome (a cap may strike earlier)
    // nor the bytes; what an invalid stream gave before it failed is not used.
    FUZZ_CHECK(all.end == pieces.end || all.end == End::kCapped || pieces.end == End::kCapped, context);
    if (all.end != End::kInvalid && pieces.end != End::kInvalid) FUZZ_CHECK(SameBytes(all, pieces), context);
    if (backend == InflateBackend::kZlib) reference = all;
    whole.emplace_back(backend, all);
  }
  FUZZ_CHECK(reference.has_value(), "zlib is always built in");
  if (reference->end == End::kFinished || reference->end == End::kCapped) {
    for (const auto& [backend, decoded] : whole) {
      const std::string context = "zlib " + Describe(*reference) + ", backend " +
                                  std::to_string(static_cast<int>(backend)) + " " + Describe(decoded);
      FUZZ_CHECK(decoded.end == reference->end || decoded.end == End::kCapped || reference->end == End::kCapped,
                 context);
      FUZZ_CHECK(SameBytes(*reference, decoded), context);
    }
  }
  return 0;
}
