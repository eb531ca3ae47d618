// One report, many writers: two visuals tool servers (the real executables, as the agent runs
// them) and the user's saves through the registry write one draft at once, and every write that
// was acknowledged is in the draft afterwards; an agent's write made from a draft the user has
// saved since is refused with what to do, and the user's save stays; so is a block change made
// from a read of that block that the user's save has changed or removed since.
#include <gtest/gtest.h>

#include <cstdlib>
#include <barrier>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/line_reader.h"
#include "core/process.h"
#include "tool_loopback_core.h"

namespace orvex::runtime {
namespace {

using nlohmann::json;

std::filesystem::path visuals_server() {
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
  return std::filesystem::path(bin) / "orvex-visuals-mcp";
}

// One running visuals tool server, as the agent holds it: one call at a time on its standard
// streams, each answered before the next is sent.
SpawnOptions piped() {
  SpawnOptions options;
  options.std_in = Stdio::pipe();
  options.std_out = Stdio::pipe();
  return options;
}

class RunningToolServer {
 public:
  RunningToolServer() : child_(spawn({visuals_server().string()}, piped())), replies_(std::move(child_.std_out()), 16 << 20) {}
  ~RunningToolServer() {
    child_.std_in().reset();
    child_.wait();
  }
  json call(const std::string& tool, const json& arguments) {
    write_all(child_.std_in().get(), orvex::json::dump_compact(json{{"jsonrpc", "2.0"},
                                                                     {"id", ++calls_},
                                                                     {"method", "tools/call"},
                                                                     {"params", {{"name", tool}, {"arguments", arguments}}}}) +
                                         "\n");
    std::optional<std::string> line = replies_.next();
    if (!line) throw std::runtime_error("the tool server ended");
    return orvex::json::parse_value(*line)["result"];
  }

 private:
  Child child_;
  LineReader replies_;
  int calls_ = 0;
};

// The calls through one run of the server; their results in order.
std::vector<json> call_all(const std::vector<std::pair<std::string, json>>& calls) {
  RunningToolServer server;
  std::vector<json> results;
  for (const auto& [tool, arguments] : calls) results.push_back(server.call(tool, arguments));
  return results;
}

json call(const std::string& tool, const json& arguments) { return call_all({{tool, arguments}}).at(0); }

reports::ReportBlock prose(const std::string& id, const std::string& text) {
  return {id, "report.prose.v1", id, id, {{"markdown", text}}, {}, {}, "accessible", "verified"};
}

std::set<std::string> block_ids(const reports::ReportRevision& revision) {
  std::set<std::string> ids;
  for (const reports::ReportBlock& b : revision.blocks) ids.insert(b.block_id);
  return ids;
}

class ReportWritersTest : public ::testing::Test {
 protected:
  // The user's save as the Reports view makes it: the draft as read with one change, under the
  // read draft's digest; refused when the draft changed meanwhile, then read again and saved.
  void save(const std::string& id, const std::function<void(reports::ReportRevision&)>& change) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      reports::ReportRevision read = registry().get_revision(id, std::nullopt);
      change(read);
      reports::ReportUpdateRequest request;
      request.expected_revision = read.revision;
      request.base_digest = read.edit_digest;
      request.blocks = read.blocks;
      try {
        registry().update(id, request);
        return;
      } catch (const Error& error) {
        if (error.chain().find("report revision conflict") == std::string::npos) throw;
      }
    }
    FAIL() << "the save was refused every time";
  }

  const report_registry::ReportRegistry& registry() { return core_.runtime->reports; }

  ToolLoopbackCore core_{"sess_writers", "Writers"};
};

TEST_F(ReportWritersTest, EveryAcknowledgedBlockOfTwoToolServersAndTheUserIsKept) {
  const std::string id = registry().create({}).report.id;
  constexpr int kEach = 20;
  // The three writers go in rounds: each makes its next write at the same moment as the others.
  std::barrier round(3);
  std::vector<std::string> acknowledged[3];
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([&, writer] {
      RunningToolServer server;
      for (int i = 0; i < kEach; ++i) {
        const std::string block = "blk_tool" + std::to_string(writer) + "_" + std::to_string(i);
        round.arrive_and_wait();
        const json result = server.call(
            "report_block_add",
            {{"report_id", id},
             {"expected_revision", 1},
             {"block", {{"blockId", block}, {"kind", "report.prose.v1"}, {"anchor", block},
                        {"payload", {{"markdown", "from a tool"}}}, {"accessState", "accessible"},
                        {"integrityState", "verified"}}}});
        if (!result.value("isError", false)) acknowledged[writer].push_back(block);
      }
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      const std::string block = "blk_user_" + std::to_string(i);
      round.arrive_and_wait();
      save(id, [&](reports::ReportRevision& draft) { draft.blocks.push_back(prose(block, "from the user")); });
      acknowledged[2].push_back(block);
    }
  });
  for (std::thread& writer : writers) writer.join();

  const std::set<std::string> stored = block_ids(registry().get_revision(id, std::nullopt));
  for (const std::vector<std::string>& writer : acknowledged) {
    EXPECT_EQ(writer.size(), static_cast<std::size_t>(kEach));
    for (const std::string& block : writer) EXPECT_TRUE(stored.contains(block)) << block << " was acknowledged and lost";
  }
  EXPECT_EQ(stored.size(), 4u + 3 * kEach);
}

TEST_F(ReportWritersTest, ASaveBetweenTheAgentsReadAndItsWriteIsKept) {
  const std::string id = registry().create({}).report.id;
  // The agent reads the draft; then the user saves Findings.
  RunningToolServer agent;
  const json read = agent.call("report_get_revision", {{"report_id", id}})["structuredContent"]["revision"];
  save(id, [](reports::ReportRevision& draft) { draft.blocks[0].payload["markdown"] = "Typed and saved by the user."; });

  // An update made from the agent's read is refused and tells the agent to read again; a block
  // change by its id goes in beside the save.
  const std::vector<json> results = {
      agent.call("report_update",
                 {{"report_id", id}, {"expected_revision", 1}, {"base_digest", read["editDigest"]}, {"summary", "agent"}}),
      agent.call("report_block_update",
                 {{"report_id", id}, {"expected_revision", 1},
                  {"block", {{"blockId", "blk_methods"}, {"kind", "report.prose.v1"}, {"anchor", "methods"}, {"title", "Methods"},
                             {"payload", {{"markdown", "Written by the agent."}}}, {"accessState", "accessible"},
                             {"integrityState", "verified"}}}})};
  ASSERT_TRUE(results[0].value("isError", false)) << results[0].dump();
  const std::string refusal = results[0]["content"][0]["text"];
  EXPECT_NE(refusal.find("report revision conflict"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("read the report again"), std::string::npos) << refusal;
  EXPECT_FALSE(results[1].value("isError", false)) << results[1].dump();

  reports::ReportRevision draft = registry().get_revision(id, std::nullopt);
  EXPECT_EQ(draft.blocks[0].payload["markdown"], "Typed and saved by the user.");
  EXPECT_EQ(draft.blocks[1].payload["markdown"], "Written by the agent.");
  EXPECT_EQ(draft.summary, std::nullopt);

  // Read again, the agent's update goes in and the user's text stays.
  const json again = call("report_get_revision", {{"report_id", id}})["structuredContent"]["revision"];
  const json updated =
      call("report_update", {{"report_id", id}, {"expected_revision", 1}, {"base_digest", again["editDigest"]}, {"summary", "agent"}});
  EXPECT_FALSE(updated.value("isError", false)) << updated.dump();
  draft = registry().get_revision(id, std::nullopt);
  EXPECT_EQ(draft.summary, "agent");
  EXPECT_EQ(draft.blocks[0].payload["markdown"], "Typed and saved by the user.");
}

TEST_F(ReportWritersTest, ABlockChangeFromAReadTheUserHasSavedOverIsRefusedAndTheSaveKept) {
  const std::string id = registry().create({}).report.id;
  RunningToolServer agent;
  const json read = agent.call("report_get_revision", {{"report_id", id}})["structuredContent"]["revision"];
  auto block_of = [&](const json& revision, const std::string& block_id) {
    for (const json& block : revision["blocks"]) {
      if (block["blockId"] == block_id) return block;
    }
    throw std::runtime_error("no block " + block_id);
  };
  auto change = [&](const std::string& tool, const std::string& block_id, const std::string& text) {
    json arguments = {{"report_id", id}, {"expected_revision", 1}};
    if (tool == "report_block_remove") {
      arguments["block_id"] = block_id;
    } else {
      json block = block_of(read, block_id);
      block["payload"]["markdown"] = text;
      arguments["block"] = block;
    }
    return agent.call(tool, arguments);
  };
  auto refusal = [](const json& result) -> std::string {
    return result.value("isError", false) ? result["content"][0]["text"].get<std::string>() : "(not refused)";
  };
  save(id, [](reports::ReportRevision& draft) { draft.blocks[0].payload["markdown"] = "Typed and saved by the user."; });

  // The agent's update and removal of Findings, made from its read, would undo the save.
  for (const char* tool : {"report_block_update", "report_block_remove"}) {
    const std::string text = refusal(change(tool, "blk_findings", "Written by the agent."));
    EXPECT_NE(text.find("report revision conflict: block blk_findings changed since it was read"), std::string::npos) << tool << ": " << text;
    EXPECT_NE(text.find("read the report again"), std::string::npos) << text;
  }
  // Methods the user left alone take the agent's text, twice: its own write is what it knows.
  EXPECT_FALSE(change("report_block_update", "blk_methods", "Agent methods 1.").value("isError", false));
  EXPECT_FALSE(change("report_block_update", "blk_methods", "Agent methods 2.").value("isError", false));
  reports::ReportRevision draft = registry().get_revision(id, std::nullopt);
  EXPECT_EQ(draft.blocks[0].payload["markdown"], "Typed and saved by the user.");
  EXPECT_EQ(draft.blocks[1].payload["markdown"], "Agent methods 2.");

  // The user removes Methods: the agent's next update of it is refused rather than a block error.
  save(id, [](reports::ReportRevision& d) { d.blocks.erase(d.blocks.begin() + 1); });
  EXPECT_NE(refusal(change("report_block_update", "blk_methods", "Agent methods 3.")).find("blk_methods was removed since it was read"),
            std::string::npos);

  // Read again, the agent's update of Findings goes in.
  agent.call("report_get_revision", {{"report_id", id}});
  EXPECT_FALSE(change("report_block_update", "blk_findings", "Agent findings.").value("isError", false));
  EXPECT_EQ(registry().get_revision(id, std::nullopt).blocks[0].payload["markdown"], "Agent findings.");
}

// The blocks an agent created are its own to change without reading them first, until someone
// else changes them; a block a tool server never read or wrote it does not change at all.
TEST_F(ReportWritersTest, AnAgentChangesABlockOnlyAsItLastReadOrWroteIt) {
  RunningToolServer agent;
  const json created = agent.call(
      "report_create", {{"title", "Agent's"}, {"blocks", {json(prose("blk_a", "A by the agent.")), json(prose("blk_b", "B by the agent."))}}});
  ASSERT_FALSE(created.value("isError", false)) << created.dump();
  const std::string id = created["structuredContent"]["report"]["id"];
  std::vector<std::string> named;
  for (const json& block : created["structuredContent"]["revision"]["blocks"]) named.push_back(block["blockId"]);
  EXPECT_EQ(named, (std::vector<std::string>{"blk_a", "blk_b", "blk_experiment_records", "blk_research_log"}));

  save(id, [](reports::ReportRevision& draft) { draft.blocks[0].payload["markdown"] = "A saved by the user."; });
  auto update = [&](RunningToolServer& server, const std::string& block_id, const std::string& text) {
    return server.call("report_block_update", {{"report_id", id}, {"expected_revision", 1}, {"block", json(prose(block_id, text))}});
  };
  auto refusal = [](const json& result) -> std::string {
    return result.value("isError", false) ? result["content"][0]["text"].get<std::string>() : "(not refused)";
  };
  const std::string refused = refusal(update(agent, "blk_a", "A again by the agent."));
  EXPECT_NE(refused.find("report revision conflict: block blk_a changed since it was read"), std::string::npos) << refused;
  EXPECT_NE(refused.find("read the report again (report_get_revision)"), std::string::npos) << refused;
  EXPECT_FALSE(update(agent, "blk_b", "B again by the agent.").value("isError", false));

  // Another session of the agent has read nothing of the report.
  RunningToolServer fresh;
  const std::string blind = refusal(update(fresh, "blk_b", "B by a new session."));
  EXPECT_NE(blind.find("block blk_b is not among the blocks this session read or wrote; read the report again"), std::string::npos)
      << blind;
  EXPECT_NE(refusal(fresh.call("report_block_remove", {{"report_id", id}, {"expected_revision", 1}, {"block_id", "blk_a"}}))
                .find("block blk_a is not among"),
            std::string::npos);
  fresh.call("report_get_revision", {{"report_id", id}});
  EXPECT_FALSE(update(fresh, "blk_b", "B by a new session.").value("isError", false));

  const reports::ReportRevision draft = registry().get_revision(id, std::nullopt);
  EXPECT_EQ(draft.blocks[0].payload["markdown"], "A saved by the user.");
  EXPECT_EQ(draft.blocks[1].payload["markdown"], "B by a new session.");
}

// A conflict tells the agent to read again and retry: however often the user's saves come in
// between, a retry made after a read is made, not stopped as a repeated failure; the same stale
// write sent again without a read is stopped by the third call.
TEST_F(ReportWritersTest, ConflictsAskingForAReadStopTheToolOnlyWhenRepeatedWithoutARead) {
  const std::string id = registry().create({}).report.id;
  RunningToolServer agent;
  json read = agent.call("report_get_revision", {{"report_id", id}})["structuredContent"]["revision"];
  const json findings = read["blocks"][0];
  auto block_update = [&](const std::string& text) {
    json block = findings;
    block["payload"]["markdown"] = text;
    return agent.call("report_block_update", {{"report_id", id}, {"expected_revision", 1}, {"block", block}});
  };
  auto summary_update = [&](const json& from) {
    return agent.call("report_update", {{"report_id", id}, {"expected_revision", 1}, {"base_digest", from["editDigest"]}, {"summary", "By the agent."}});
  };
  auto asks_for_a_read = [](const json& result) {
    return result.value("isError", false) && result["structuredContent"]["terminal"] == false &&
           result["content"][0]["text"].get<std::string>().find("read the report again") != std::string::npos;
  };
  for (int i = 0; i < 3; ++i) {
    save(id, [i](reports::ReportRevision& draft) { draft.blocks[0].payload["markdown"] = "Saved by the user " + std::to_string(i); });
    EXPECT_TRUE(asks_for_a_read(summary_update(read))) << i;
    EXPECT_TRUE(asks_for_a_read(block_update("Findings by the agent."))) << i;
    read = agent.call("report_get_revision", {{"report_id", id}})["structuredContent"]["revision"];
  }
  // The same stale write without a read: refused twice, then stopped before it runs.
  save(id, [](reports::ReportRevision& draft) { draft.blocks[0].payload["markdown"] = "Saved by the user once more"; });
  const json stale = read;
  for (int i = 0; i < 2; ++i) {
    const json refused = summary_update(stale);
    EXPECT_TRUE(asks_for_a_read(refused)) << refused.dump();
  }
  for (int i = 0; i < 3; ++i) {
    const json stopped = summary_update(stale);
    EXPECT_EQ(stopped["structuredContent"]["terminal"], true) << stopped.dump();
  }

  read = agent.call("report_get_revision", {{"report_id", id}})["structuredContent"]["revision"];
  json retried = summary_update(read);
  EXPECT_FALSE(retried.value("isError", false)) << retried.dump();
  retried = block_update("Findings by the agent.");
  EXPECT_FALSE(retried.value("isError", false)) << retried.dump();
  const reports::ReportRevision draft = registry().get_revision(id, std::nullopt);
  EXPECT_EQ(draft.summary, "By the agent.");
  EXPECT_EQ(draft.blocks[0].payload["markdown"], "Findings by the agent.");
}

// A block id the report does not hold ("findings" for "blk_findings") is told as missing, with
// the ids it holds, and nothing is written. The breaker stops that same call sent again without a
// read, by its third time, and nothing else: after a read it runs again, the right id goes in,
// and a stale update stopped on one report leaves a fresh update of another report free.
TEST_F(ReportWritersTest, TheBreakerStopsOnlyTheSameFailingCallSentAgainWithoutARead) {
  const std::string id = registry().create({}).report.id;
  const std::string other = registry().create({}).report.id;
  RunningToolServer agent;
  const json findings = agent.call("report_get_revision", {{"report_id", id}})["structuredContent"]["revision"]["blocks"][0];
  const std::string before = *registry().get_revision(id, std::nullopt).edit_digest;
  auto update = [&](const std::string& block_id) {
    json block = findings;
    block["blockId"] = block_id;
    block["payload"]["markdown"] = "By the agent.";
    return agent.call("report_block_update", {{"report_id", id}, {"expected_revision", 1}, {"block", block}});
  };
  // "terminal" of a failure; null for a call that went through.
  auto terminal = [](const json& result) { return result["structuredContent"]["terminal"]; };
  for (int i = 0; i < 2; ++i) {
    const json missing = update("findings");
    ASSERT_TRUE(missing.value("isError", false)) << missing.dump();
    EXPECT_EQ(missing["content"][0]["text"],
              "block findings does not exist; the report's blocks are blk_findings, blk_methods, blk_experiment_records, "
              "blk_research_log");
    EXPECT_EQ(terminal(missing), false);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(terminal(update("findings")), true);
  EXPECT_EQ(registry().get_revision(id, std::nullopt).edit_digest, before);

  agent.call("report_get_revision", {{"report_id", id}});
  EXPECT_EQ(terminal(update("findings")), false);
  const json right = update("blk_findings");
  EXPECT_FALSE(right.value("isError", false)) << right.dump();
  EXPECT_EQ(registry().get_revision(id, std::nullopt).blocks[0].payload["markdown"], "By the agent.");

  const json stale = agent.call("report_get_revision", {{"report_id", id}})["structuredContent"]["revision"];
  const json fresh = agent.call("report_get_revision", {{"report_id", other}})["structuredContent"]["revision"];
  save(id, [](reports::ReportRevision& draft) { draft.blocks[1].payload["markdown"] = "Saved by the user."; });
  auto summary = [&](const std::string& report, const json& from) {
    return agent.call("report_update", {{"report_id", report}, {"expected_revision", 1}, {"base_digest", from["editDigest"]}, {"summary", "By the agent."}});
  };
  EXPECT_EQ(terminal(summary(id, stale)), false);
  EXPECT_EQ(terminal(summary(id, stale)), false);
  EXPECT_EQ(terminal(summary(id, stale)), true);
  const json elsewhere = summary(other, fresh);
  EXPECT_FALSE(elsewhere.value("isError", false)) << elsewhere.dump();
  EXPECT_EQ(registry().get_revision(other, std::nullopt).summary, "By the agent.");
}

}  // namespace
}  // namespace orvex::runtime
