// The safetensors shard check of the local model folders: a shard it accepts is exactly the
// 8-byte header length, the header and the payload it reports, and a shard it refuses is
// refused with one of its rule messages naming the file.
// Input: the shard's bytes.
#include <string>

#include "core/error.h"
#include "devure/models.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path shard = fuzz::scratch_folder() / "w.safetensors";
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::write_file(shard, bytes);
  std::uint64_t payload = 0;
  try {
    payload = orvex::devure::safetensors_payload_bytes(shard);
  } catch (const orvex::Error& e) {
    static const char* const rules[] = {
        "Read safetensors header size: ", "Invalid safetensors header size in ", "Read safetensors header: ",
        "Invalid safetensors header JSON: ", "Safetensors header is not an object: ",
        "Invalid safetensors tensor offsets in ", "Invalid safetensors tensor offset in ",
        "Invalid safetensors tensor range in ", "Safetensors shard contains no tensors: ",
        "Safetensors tensor data is not contiguous in ", "Safetensors payload length does not match file size: "};
    bool known = false;
    for (const char* rule : rules) known = known || e.message() == rule + shard.string();
    FUZZ_CHECK(known, "an unexpected refusal: " + e.chain());
    return 0;
  }
  FUZZ_CHECK(size >= 8, "a shard shorter than its length field was accepted");
  std::uint64_t header = 0;
  for (int i = 7; i >= 0; --i) header = (header << 8) | data[i];
  FUZZ_CHECK(header >= 1 && size == 8 + header + payload, "the accepted parts do not add up to the file");
  return 0;
}
