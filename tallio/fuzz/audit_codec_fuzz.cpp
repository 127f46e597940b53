// Fuzz target: the audit state's loader over arbitrary bytes. Properties: bytes it refuses
// leave the state untouched; bytes it takes are a whole state, which written again reads back
// to the same counts, and whose report (repeats and collisions found) is sound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "audit_text.hpp"
#include "check.hpp"
#include "tallio/audit_codec.hpp"

namespace {

void check(std::string_view bytes) {
  // Merged into a state that holds a cell already, as a merge of many states does.
  tallio::AuditState into(3), alone(3);
  into.add("4006381333931", 0);
  alone.add("4006381333931", 0);
  into.flush();
  alone.flush();
  const auto error = tallio::AuditCodec::decode(bytes, 0, into);
  if (error) {
    TALLIO_FUZZ_CHECK(tallio::AuditCodec::encode(into) == tallio::AuditCodec::encode(alone));
    return;
  }
  tallio::AuditState read(3);
  if (!tallio::AuditCodec::decode(bytes, 0, read)) {
    // Written again and read back, the state holds the same counts.
    const std::string again = tallio::AuditCodec::encode(read);
    tallio::AuditState twice(3);
    TALLIO_FUZZ_CHECK(!tallio::AuditCodec::decode(again, 0, twice));
    TALLIO_FUZZ_CHECK(twice.rows() == read.rows() && twice.gtins() == read.gtins());
  }
  into.settle();
  TALLIO_FUZZ_CHECK(into.distinct_gtins() <= into.gtins());
  TALLIO_FUZZ_CHECK(into.rows() >= into.gtins());
  TALLIO_FUZZ_CHECK(into.repeated().rows <= into.gtins());
  (void)tallio::fuzz::audit_text(into);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  // Resealed with the checksum of what comes before it, so that the mutations reach the
  // reading of the counts behind the checksum.
  if (size >= 8) {
    std::string sealed(bytes.substr(0, size - 8));
    const std::uint64_t sum = tallio::audit_checksum(sealed);
    for (int i = 0; i < 8; ++i) sealed += static_cast<char>((sum >> (8 * i)) & 0xFF);
    check(sealed);
  }
  return 0;
}
