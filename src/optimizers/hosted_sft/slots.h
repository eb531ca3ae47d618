// The local resources the two Tinker fine-tuning recipes need before a run exists: the Banking77
// corpus named by ORVEX_SFT_BANKING77_TRAIN_JSONL and its two halves ("train_a", "train_b")
// written under {data root}/optimizers/datasets/banking77, the banking77_classify container URL,
// and the local Craftax slot, which must be a listening loopback address. No state; every call
// blocks its caller (the corpus read, the shard write, a connect of at most 400 ms).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::optimizers::hosted_sft {

/// The trimmed ORVEX_SFT_BANKING77_TRAIN_JSONL when it names a regular file (links followed).
/// Throws "Banking77 SFT requires ORVEX_SFT_BANKING77_TRAIN_JSONL" or "Banking77 SFT corpus is
/// not a file: {path}".
std::filesystem::path banking77_source();

/// Writes the shard's lines of the corpus (non-blank lines trimmed; train_a the first half
/// rounded down, train_b the rest) to {data root}/optimizers/datasets/banking77/{shard}.jsonl,
/// replacing it, and returns its path. Throws "unknown Banking77 dataset shard {shard}; allowed:
/// train_a, train_b" before looking at the corpus, banking77_source's errors, "read Banking77
/// SFT corpus", "Banking77 SFT corpus is too small to shard", "create Banking77 shard
/// directory" and "write Banking77 shard".
std::filesystem::path materialize_banking77_shard(std::string_view shard);

/// ORVEX_CONTAINERS_BANKING77_URL trimmed, else "http://127.0.0.1:8110". Unchecked.
std::string banking77_slot_url();

/// CRAFTAX_URL trimmed (else "http://127.0.0.1:8098") once its address (schemes and trailing "/"
/// removed) is an IP loopback address with a port that accepts a TCP connection within 400 ms.
/// Throws "Craftax local slot URL is not a loopback host:port: {url}", "Craftax local slot must
/// be loopback; got {url}" (without connecting) or "Craftax local slot is not listening at
/// {url}; start gold Craftax or set CRAFTAX_URL".
std::string local_craftax_slot_url();

}  // namespace orvex::optimizers::hosted_sft
