// The visuals tool server's calls against a byte-level stand-in for the desktop: which requests
// each tool sends and with which bodies, the checks made before any request, the report block
// edit, and the pieces of a review capture (capture folder, SVG drawing, blank check).
#include "tools/visuals_calls.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_loopback.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/roots.h"
#include "support/temp_dir.h"
#include "tools/review_capture.h"
#include "tools/visuals_request.h"

namespace orvex::tools::visuals {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using orvex::test::error_message;
using test::FakeLoopback;

std::string ok_reply(const json& body) {
  // The length is taken from the dumped text, so it counts bytes and stays right for bodies with
  // characters outside ASCII.
  const std::string text = body.dump();
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

struct Sent {
  std::string line;
  json body;
};

// One request as the stand-in received it: its request line and JSON body (null without one).
Sent parse(const std::string& raw) {
  Sent out;
  out.line = raw.substr(0, raw.find("\r\n"));
  // Skips the four bytes of the blank line that ends the head. The raw text must therefore hold a
  // complete head.
  std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  // An empty body becomes null, which keeps it apart from an empty object: in the table below
  // visual_render sends no body, while visual_archive sends "{}".
  out.body = body.empty() ? json(nullptr) : json::parse(body);
  return out;
}

struct CallsTest : ::testing::Test {
  orvex::test::TempDir tmp;
  orvex::test::ScopedEnv env;
  FakeLoopback server;
  fs::path file = tmp / "root" / "visuals-ipc.json";

  CallsTest() {
    env.set(kVisualsIpcFileVariable, file.string());
    // A session id left in the environment of whoever runs the tests would otherwise turn up in
    // request bodies. A test that wants one sets it itself.
    env.unset("ORVEX_SESSION_ID");
    orvex::test::spit(file, json({{"url", server.url()}, {"token", "tok"}, {"path", file.string()}}).dump());
  }
  // Parses everything received since the test began, oldest first, so callers look at the last
  // entry or compare counts.
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const std::string& raw : server.requests()) out.push_back(parse(raw));
    return out;
  }
};

TEST_F(CallsTest, SendsEachToolAsItsRequest) {
  env.set("ORVEX_SESSION_ID", "s-1");
  struct Case {
    std::string tool;
    json arguments;
    std::string line;
    json body;
  };
  // The order of the rows matters for the report blocks: the add writes block b, the update must
  // then send that block as expected_block, and the remove must send the text the update wrote.
  // Other rows fix the fallbacks. Without a visual_id, visual_get uses instance_id. Without a
  // session_id the id from the environment, s-1, is sent, but an explicit null stays null. In
  // paths, "a/b?c" becomes "a%2Fb%3Fc" so that an id cannot add a path segment or a query, while
  // "~:._-" go through as they are.
  const Case cases[] = {
      {"visual_get", {{"instance_id", "i"}, {"visual_id", "v"}}, "GET /v1/visuals/v HTTP/1.1", nullptr},
      {"visual_get", {{"instance_id", "i"}}, "GET /v1/visuals/i HTTP/1.1", nullptr},
      {"visual_get", {{"visual_id", "a/b?c"}}, "GET /v1/visuals/a%2Fb%3Fc HTTP/1.1", nullptr},
      {"visual_get", {{"visual_id", "x #%\xc3\xa9~:._-"}}, "GET /v1/visuals/x%20%23%25%C3%A9~:._- HTTP/1.1", nullptr},
      {"visual_create", json::object(), "POST /v1/visuals HTTP/1.1",
       {{"templateId", nullptr}, {"title", nullptr}, {"bindings", json::object()}, {"id", nullptr}, {"sessionId", "s-1"},
        {"sourceAgentId", "mcp"}, {"content", nullptr},
        {"metadata", {{"authoringReviews", json::array()}, {"presentation", "pane"}, {"visualConfig", json::object()}}}}},
      {"visual_show", {{"visual_id", "v"}, {"session_id", nullptr}}, "POST /v1/visuals/v/show HTTP/1.1", {{"sessionId", nullptr}}},
      {"visual_open_in_pane", {{"visual_id", "v"}}, "POST /v1/visuals/v/show HTTP/1.1", {{"sessionId", "s-1"}}},
      {"visual_archive", {{"visual_id", "v"}}, "POST /v1/visuals/v/archive HTTP/1.1", json::object()},
      {"visual_render", {{"instance_id", "v"}}, "POST /v1/visuals/v/render HTTP/1.1", nullptr},
      {"visual_list_templates", {{"genre", "chart"}}, "GET /v1/visuals/templates HTTP/1.1", {{"genre", "chart"}}},
      {"visual_list", {{"session_id", "s-2"}}, "GET /v1/visuals HTTP/1.1", {{"session_id", "s-2"}, {"sessionId", "s-2"}}},
      {"visual_annotate", {{"visual_id", "v"}, {"revision", 2}, {"selector", {{"type", "frame"}, {"a", 1}}}, {"kind", "note"}},
       "POST /v1/visuals/v/annotations HTTP/1.1",
       {{"visualRevision", 2}, {"sourceDigest", nullptr}, {"selector", {{"type", "frame"}, {"a", 1}}}, {"kind", "note"}, {"body", nullptr},
        {"authorId", "mcp"}, {"supersedesId", nullptr}}},
      {"visual_manage", {{"operation", "get"}, {"arguments", {{"visual_id", "v"}}}}, "GET /v1/visuals/v HTTP/1.1", nullptr},
      {"visual_get_seal", {{"receipt_digest", "d/1"}}, "GET /v1/seals/d%2F1 HTTP/1.1", nullptr},
      // The id travels in the path only; the requester is never the agent's to name.
      {"report_request_visibility", {{"report_id", "r"}, {"requested_by", "me"}, {"target", "private"}},
       "POST /v1/reports/r/visibility-requests HTTP/1.1", {{"target", "private"}}},
      {"report_update", {{"report_id", "r"}, {"expected_revision", 2}, {"base_digest", "d"}, {"title", "t"}},
       "POST /v1/reports/r HTTP/1.1", {{"expected_revision", 2}, {"base_digest", "d"}, {"title", "t"}}},
      {"report_block_add", {{"report_id", "r"}, {"expected_revision", 3}, {"block", {{"block_id", "b"}}}},
       "POST /v1/reports/r/blocks HTTP/1.1", {{"operation", "add"}, {"expected_revision", 3}, {"block", {{"block_id", "b"}}}}},
      // The block as this server last wrote it goes with its update and its removal, for the
      // registry to check.
      {"report_block_update", {{"report_id", "r"}, {"expected_revision", 3}, {"block", {{"blockId", "b"}, {"text", "new"}}}},
       "POST /v1/reports/r/blocks HTTP/1.1",
       {{"operation", "update"}, {"expected_revision", 3}, {"block", {{"blockId", "b"}, {"text", "new"}}},
        {"expected_block", {{"block_id", "b"}}}}},
      {"report_block_remove", {{"report_id", "r"}, {"expected_revision", 3}, {"block_id", "b"}},
       "POST /v1/reports/r/blocks HTTP/1.1",
       {{"operation", "remove"}, {"expected_revision", 3}, {"block_id", "b"}, {"expected_block", {{"blockId", "b"}, {"text", "new"}}}}},
      // What the agent writes through its tools is the agent's, unless it names a writer.
      {"report_create", {{"title", "t"}}, "POST /v1/reports HTTP/1.1", {{"title", "t"}, {"created_by", "agent"}}},
      {"report_upsert_experiment", {{"report_id", "r"}, {"title", "t"}}, "POST /v1/reports/r/experiments HTTP/1.1",
       {{"title", "t"}, {"created_by", "agent"}}},
      {"report_upsert_experiment", {{"report_id", "r"}, {"title", "t"}, {"created_by", "ana"}},
       "POST /v1/reports/r/experiments HTTP/1.1", {{"title", "t"}, {"created_by", "ana"}}},
      {"report_append_log", {{"report_id", "r"}, {"title", "t"}}, "POST /v1/reports/r/log HTTP/1.1",
       {{"title", "t"}, {"actor_kind", "agent"}, {"author", "agent"}}},
      {"report_append_log", {{"report_id", "r"}, {"title", "t"}, {"actor_kind", "human"}}, "POST /v1/reports/r/log HTTP/1.1",
       {{"title", "t"}, {"actor_kind", "human"}}},
  };
  for (const Case& c : cases) {
    const std::size_t before = server.requests().size();
    call_tool(c.tool, c.arguments);
    std::vector<Sent> all = sent();
    // Ends the test at the first wrong count, because later rows build on what earlier ones wrote.
    ASSERT_EQ(all.size(), before + 1) << c.tool;
    EXPECT_EQ(all.back().line, c.line) << c.tool;
    // Compares parsed values, so the order of keys in the body plays no part here.
    EXPECT_EQ(all.back().body, c.body) << c.tool;
  }
}

TEST_F(CallsTest, RefusesBadArgumentsBeforeAnyRequest) {
  // Each row is the expected message, then the tool and its arguments. Several rows fix how strict
  // the types are: a visual_id of 7 is refused and does not fall back to the instance_id beside
  // it, a revision of "3" or 3.0 is not a whole number, and "chart-mark" is not "chart_mark". The
  // viewport row with 319 is one below the smallest width, 320. Visual_seal, unlike visual_get,
  // does not accept an instance_id instead of a visual_id.
  const std::pair<std::string, std::pair<std::string, json>> cases[] = {
      {"unknown tool ", {"", json::object()}},
      {"visual_id required", {"visual_get", {{"visual_id", 7}, {"instance_id", "i"}}}},
      {"visual_id required", {"visual_seal", {{"instance_id", "i"}}}},
      {"arguments must be an object", {"visual_manage", {{"operation", "delete"}}}},
      {"unknown visual operation delete; supported operations: list_templates, list, get, create, update, bind, save, "
       "show, render, capture_review, authoring_context, list_annotations, annotate, review, mark_ready, seal, "
       "list_seals, get_seal, fork, archive",
       {"visual_manage", {{"operation", "delete"}, {"arguments", json::object()}}}},
      {"revision required", {"visual_annotate", {{"visual_id", "v"}, {"revision", "3"}}}},
      {"selector required", {"visual_annotate", {{"visual_id", "v"}, {"revision", 3}}}},
      {"selector.type must be one of span, frame, trial, candidate, chart_mark",
       {"visual_annotate", {{"visual_id", "v"}, {"revision", 3}, {"selector", {{"type", "chart-mark"}}}, {"kind", "note"}}}},
      {"selector.type must be one of span, frame, trial, candidate, chart_mark",
       {"visual_annotate", {{"visual_id", "v"}, {"revision", 3}, {"selector", "span"}, {"kind", "note"}}}},
      {"expected_revision required", {"report_block_add", {{"report_id", "r"}, {"expected_revision", 3.0}}}},
      {"block required", {"report_block_add", {{"report_id", "r"}, {"expected_revision", 3}}}},
      {"block.block_id required", {"report_block_update", {{"report_id", "r"}, {"expected_revision", 3}, {"block", {{"blockId", 5}}}}}},
      {"block_id required", {"report_block_remove", {{"report_id", "r"}, {"expected_revision", 3}}}},
      {"base_digest required", {"report_update", {{"report_id", "r"}, {"expected_revision", 3}, {"title", "t"}}}},
      // A front door's operation is held to its tool's schema.
      {"unknown argument `selectr` for visual_annotate; it takes body, kind, revision, selector, source_digest, "
       "supersedes_id, visual_id",
       {"visual_manage", {{"operation", "annotate"}, {"arguments", {{"visual_id", "v"}, {"selectr", json::object()}}}}}},
      {"viewport.width required", {"visual_capture_review", {{"visual_id", "v"}, {"viewport", {{"width", 1200.0}}}}}},
      {"viewport.width required", {"visual_capture_review", {{"visual_id", "v"}, {"viewport", json::object()}}}},
      {"ReviewViewportOutOfRange: requested 319x800; the review viewport is 320x400 to 2400x1800",
       {"visual_capture_review", {{"visual_id", "v"}, {"viewport", {{"width", 319}, {"height", 800}}}}}},
      // The id becomes a file name; one the registry could never hold is refused here.
      {"invalid visual id", {"visual_capture_review", {{"visual_id", "a/b?c"}, {"viewport", {{"width", 1200}, {"height", 800}}}}}},
      {"invalid visual id", {"visual_capture_review", {{"visual_id", "../x"}, {"viewport", {{"width", 1200}, {"height", 800}}}}}},
  };
  for (const auto& [message, call] : cases) {
    EXPECT_EQ(error_message([&] { call_tool(call.first, call.second); }), message) << call.first;
  }
  // Checked once after the loop, so it covers all the rows: a single request from any of them
  // would fail it.
  EXPECT_TRUE(server.requests().empty());
  // The refused captures must leave nothing on disk either, so their arguments have to be checked
  // before the capture folder is made.
  EXPECT_FALSE(fs::exists(tmp / "root" / "visual-review-captures"));
}

TEST_F(CallsTest, BindsDataSourcesIntoTheStoredSlots) {
  server.reply_with(ok_reply({{"visual",
                               {{"bindings",
                                 {{"schemaVersion", "orvex.visual-bindings.v1"},
                                  {"slots", json::array({{{"slot", "primary"}, {"kind", "old"}}, {{"slot", "other"}, {"kind", "k"}}})}}}}}}));
  // With no bindings list, kind and poll_url describe a single binding, and it lands in the slot
  // named primary.
  call_tool("visual_bind_data_source", {{"instance_id", "v"}, {"kind", "stream"}, {"poll_url", "http://x"}});
  std::vector<Sent> all = sent();
  // A bind is a read followed by a write, because the new slots are worked out from the stored
  // ones. The count is asserted before both entries are indexed.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].line, "GET /v1/visuals/v HTTP/1.1");
  EXPECT_EQ(all[1].line, "POST /v1/visuals/v HTTP/1.1");
  // The old primary slot is dropped, other is kept, and the new primary goes last. The slot is
  // replaced whole, so nothing of kind "old" is left.
  EXPECT_EQ(all[1].body["bindings"]["slots"],
            json::array({{{"slot", "other"}, {"kind", "k"}}, {{"slot", "primary"}, {"kind", "stream"}, {"poll_url", "http://x"}}}));

  call_tool("visual_bind_data_source", {{"instance_id", "v"}, {"mode", "append"}, {"bindings", json::array({{{"kind", "b"}}})}});
  // Append keeps both stored slots and adds one: 2 + 1 = 3. Nothing is carried over from the first
  // bind, since the reply still shows the slots as they were.
  EXPECT_EQ(sent().back().body["bindings"]["slots"].size(), 3u);
  // The mode is matched with its case, so "Replace" is refused and not taken as replace.
  EXPECT_EQ(error_message([&] { call_tool("visual_bind_data_source", {{"instance_id", "v"}, {"mode", "Replace"}}); }),
            "unsupported bind mode \"Replace\"; use replace or append");
  EXPECT_EQ(error_message([&] { call_tool("visual_bind_data_source", {{"instance_id", "v"}, {"bindings", json::array({1})}}); }),
            "each binding must be an object");
}

// A block this server never read may hold what the user saved: it is not changed blind, and the
// agent is told to read it; one the report does not hold at all is told as missing, with the
// ids it does hold, since no read will ever bring it. Neither sends a change.
TEST_F(CallsTest, ABlockNeverReadIsToldApartFromOneTheReportDoesNotHold) {
  // The reply names the blocks the report holds but carries none of their contents. The id
  // "findings" is not matched to "blk_findings": ids have to be equal.
  server.reply_with(ok_reply({{"blockIds", {"blk_findings", "blk_methods"}}, {"report", {{"id", "r"}}}}));
  // Two pairs, each with an update and then a remove: first an id the report lacks, then one it
  // holds but that was never read here. The two kinds of block must give different messages, and
  // the two tools the same one.
  const std::pair<std::string, json> cases[] = {
      {"block findings does not exist; the report's blocks are blk_findings, blk_methods",
       {{"report_id", "r"}, {"expected_revision", 3}, {"block", {{"block_id", "findings"}}}}},
      {"block findings does not exist; the report's blocks are blk_findings, blk_methods",
       {{"report_id", "r"}, {"expected_revision", 3}, {"block_id", "findings"}}},
      {"report revision conflict: block blk_methods is not among the blocks this session read or wrote; read the report "
       "again (report_get_revision) and make the change on what it holds now",
       {{"report_id", "r"}, {"expected_revision", 3}, {"block", {{"block_id", "blk_methods"}}}}},
      {"report revision conflict: block blk_methods is not among the blocks this session read or wrote; read the report "
       "again (report_get_revision) and make the change on what it holds now",
       {{"report_id", "r"}, {"expected_revision", 3}, {"block_id", "blk_methods"}}},
  };
  for (const auto& [message, arguments] : cases) {
    // An update carries the whole block and a remove only its id, so the arguments themselves tell
    // which tool the row is for.
    const char* tool = arguments.contains("block") ? "report_block_update" : "report_block_remove";
    EXPECT_EQ(error_message([&] { call_tool(tool, arguments); }), message) << tool;
  }
  // Every request is the read that tells the two refusals apart. A POST here would mean a change
  // went out in spite of the refusal.
  for (const Sent& request : sent()) EXPECT_EQ(request.line, "GET /v1/reports/r HTTP/1.1");
  // Four rows, one read each: the answer of an earlier read is not reused for the next refusal.
  EXPECT_EQ(sent().size(), 4u);
}

// A refusal of a write made from a draft that changed meanwhile tells the agent what to do.
TEST_F(CallsTest, ARevisionConflictAsksTheAgentToReadTheReportAgain) {
  const std::string refusal = R"({"error":"report revision conflict: revision 1 changed since it was read"})";
  server.reply_with("HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(refusal.size()) + "\r\n\r\n" + refusal);
  // The message has three parts: the status prefix, the server's own error text, and the advice
  // added for a revision conflict. Without the last part the agent would learn that the write
  // failed but not how to go on.
  EXPECT_EQ(error_message([&] {
              call_tool("report_update", {{"report_id", "r"}, {"expected_revision", 1}, {"base_digest", "d"}, {"title", "t"}});
            }),
            "visuals IPC HTTP 400: report revision conflict: revision 1 changed since it was read; read the report again "
            "(report_get_revision) and make the change on what it holds now");
}

TEST_F(CallsTest, CaptureFolderIsOwnerOnly) {
  fs::create_directories(tmp / "root" / "visual-review-captures");
  // Starts from a folder that others may read, to show that an existing folder is tightened and
  // not just accepted.
  fs::permissions(tmp / "root" / "visual-review-captures", fs::perms(0755));
  const fs::path folder = review_capture_folder();
  // The folder is expected beside the connection file the fixture wrote, under the same root.
  EXPECT_EQ(folder, tmp / "root" / "visual-review-captures");
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permission bits.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Now the other path, where the folder has to be created. With a usual umask of 022 a plain
  // mkdir would leave it at 0755, so the mode must be set on this path too.
  fs::remove_all(folder);
  review_capture_folder();
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// The PNG's pixel size, from its header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& png) {
  const std::string bytes = orvex::test::slurp(png);
  // Reads four bytes, highest first, as PNG stores its numbers. The cast to uint8_t comes first
  // because char may be signed, and a byte such as 0xB0 would then spread its sign over the upper
  // bits. A width of 1200 is stored as 00 00 04 B0: 4 * 256 + 176 = 1200.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  // A PNG begins with an 8-byte signature, then the 4-byte length and 4-byte type of its header
  // chunk. The width is thus at byte 16 and the height at byte 20.
  return {be32(16), be32(20)};
}

// Two bands of grey: the blank check looks at their luminance spread.
std::string bands(int top, int bottom) {
  // Red, green and blue are equal, so the luminance is the given value itself and the spread is
  // simply the difference of the two bands.
  auto grey = [](int v) { return "rgb(" + std::to_string(v) + "," + std::to_string(v) + "," + std::to_string(v) + ")"; };
  // The square drawing must fill viewports of other shapes. With preserveAspectRatio='none' it is
  // stretched, so at 1200x800 each band is 1200 wide and 400 high. Otherwise it would keep its
  // shape and leave margins, which would add a third shade to the samples.
  return "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='100' viewBox='0 0 100 100' preserveAspectRatio='none'>"
         "<rect x='0' y='0' width='100' height='50' fill='" + grey(top) + "'/>"
         "<rect x='0' y='50' width='100' height='50' fill='" + grey(bottom) + "'/></svg>";
}

TEST(ReviewPng, DrawsTheExactViewportAndRefusesBlankPictures) {
  orvex::test::TempDir tmp;
  const fs::path png = tmp / "shot.png";
  struct Case {
    std::string svg;
    std::int64_t width, height;
    bool blank;
  };
  // The first two rows stand on either side of the limit: greys 120 and 128 differ by 8 and pass,
  // 120 and 127 differ by 7 and count as blank. The third has no spread at all.
  const Case cases[] = {
      {bands(120, 128), 1200, 800, false},
      {bands(120, 127), 1200, 800, true},
      {bands(30, 30), 320, 400, true},
      // Fewer than 16 sampled pixels: 1,455 pixels give 15.
      {bands(0, 255), 1455, 1, true},
  };
  for (const Case& c : cases) {
    // Every row draws to the same path, so the size check that follows also shows that the
    // previous picture was replaced.
    render_svg_png(c.svg, "light", png, c.width, c.height);
    EXPECT_EQ(png_size(png), std::make_pair(std::uint32_t(c.width), std::uint32_t(c.height)));
    // The pass case is compared as well: kNoError is what error_message gives when nothing was
    // thrown.
    EXPECT_EQ(error_message([&] { assert_non_blank_png(png); }),
              c.blank ? "BlankReviewCapture: screenshot is uniform/blank; Screen Recording permission may be denied"
                      : orvex::test::kNoError)
        << c.svg << " " << c.width;
  }
  // Three failures at three stages: a file that opens but is no PNG, a file that is not there, and
  // an SVG that does not parse. Only the start of each message is compared, which is the part that
  // names the stage.
  orvex::test::spit(png, "not a png");
  EXPECT_TRUE(error_message([&] { assert_non_blank_png(png); }).starts_with("decode review PNG header: "));
  EXPECT_TRUE(error_message([&] { assert_non_blank_png(tmp / "missing.png"); }).starts_with("open review PNG: "));
  EXPECT_TRUE(error_message([&] { render_svg_png("<svg", "light", png, 320, 400); }).starts_with("SvgRenderFailed: "));

  // The window's picture lands in the capture folder, which any tool process can reach: what
  // stands there instead of a PNG is refused at once, naming the file.
  for (orvex::test::Planted kind : orvex::test::planted_kinds()) {
    // One byte over the limit: 64 << 20 is 67,108,864, so the size given is 67,108,865. The
    // refusal expected below names the limit, not the size of the file.
    orvex::test::plant(png, kind, (64u << 20) + 1);
    // The check runs in a child process and its message comes back as a string, which is then
    // compared here in the parent.
    const std::string report = orvex::test::run_in_child([&] { return error_message([&] { assert_non_blank_png(png); }); });
    EXPECT_EQ(report, "open review PNG: failed to read " + png.string() + ": " + orvex::test::planted_refusal(kind, 64u << 20))
        << orvex::test::planted_name(kind);
  }
}

}  // namespace
}  // namespace orvex::tools::visuals
