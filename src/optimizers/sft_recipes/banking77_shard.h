// The local resources the hosted Tinker fine-tuning recipes resolve before a run exists: the
// Banking77 corpus named by ORVEX_SFT_BANKING77_TRAIN_JSONL, split into its two training shards
// under {data root}/optimizers/datasets/banking77, the banking77_classify container's URL, and
// the local Craftax slot, which must be a listening loopback address. They live beside the local
// smoke recipe, which shares the Craftax service on 127.0.0.1:8098; the hosted family calls them.
// Stateless; any thread. The reads, the shard write and the slot probe (at most 400 ms) block
// the caller.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::optimizers::hosted_sft {

/// The corpus path (the variable trimmed) when it names a regular file. Throws "Banking77 SFT
/// requires ORVEX_SFT_BANKING77_TRAIN_JSONL" or "Banking77 SFT corpus is not a file: {path}".
std::filesystem::path banking77_source();

/// Writes shard "train_a" (the first half of the corpus's non-blank lines, trimmed) or "train_b"
/// (the rest; one more line for an odd count) to {name}.jsonl, each line ended by a line feed,
/// and returns its path. Throws "unknown Banking77 dataset shard {name}; allowed: train_a,
/// train_b" before the corpus is looked at, banking77_source's errors, "read Banking77 SFT
/// corpus", "Banking77 SFT corpus is too small to shard" (fewer than two lines), "create
/// Banking77 shard directory" and "write Banking77 shard".
std::filesystem::path materialize_banking77_shard(std::string_view shard);

/// ORVEX_CONTAINERS_BANKING77_URL trimmed, else "http://127.0.0.1:8110"; not checked.
std::string banking77_slot_url();

/// CRAFTAX_URL trimmed (else "http://127.0.0.1:8098") once its address (schemes and trailing "/"
/// removed) is an IP address and port on the loopback interface that accepts a TCP connection
/// within 400 ms. Throws "Craftax local slot URL is not a loopback host:port: {url}", "Craftax
/// local slot must be loopback; got {url}" (no connection is tried) or "Craftax local slot is not
/// listening at {url}; start gold Craftax or set CRAFTAX_URL".
std::string local_craftax_slot_url();

}  // namespace orvex::optimizers::hosted_sft
