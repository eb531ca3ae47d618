// Container rows: registration by base URL key, stored probe results and rollouts with their
// journal events, the readers, and the registration request's decoding.
#include "data/container_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "store_fixture.h"
#include "support/errors.h"

namespace orvex::data {
namespace {

using test::error_message;

class ContainerStoreTest : public testing::StoreTest {
 protected:
  ContainerStoreTest() : clock_(std::make_shared<ManualClock>()), containers_(storage_.database, clock_) {}

  ContainerWrite register_url(std::string base_url, std::optional<std::string> task_family = std::nullopt) {
    ContainerUpsert upsert;
    upsert.base_url = std::move(base_url);
    upsert.status = "ready";
    upsert.task_family = std::move(task_family);
    return containers_.upsert_container(upsert);
  }
  std::int64_t events_of(std::string_view kind) {
    return query<std::int64_t>("SELECT COUNT(*) FROM events WHERE kind = ?1", kind);
  }

  std::shared_ptr<ManualClock> clock_;
  ContainerStore containers_;
};

TEST_F(ContainerStoreTest, RegistrationIsKeyedByTheBaseUrlWithoutTrailingSlashes) {
  ContainerUpsert first;
  first.base_url = "http://127.0.0.1:7000/api/";
  first.status = "ready";
  first.name = "  Box one  ";
  first.task_family = "harbor";
  first.health = {{"ok", true}};
  ContainerWrite a = containers_.upsert_container(first);

  EXPECT_TRUE(a.container.id.starts_with("ctr_"));
  EXPECT_EQ(a.container.id.size(), 36u);
  EXPECT_EQ(a.container.id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(a.container.base_url, "http://127.0.0.1:7000/api");
  EXPECT_EQ(a.container.name, "  Box one  ");
  EXPECT_EQ(a.container.location, "local");
  EXPECT_EQ(a.container.created_at, "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(a.container.updated_at, a.container.created_at);
  EXPECT_EQ(a.event.kind, "container.registered");
  EXPECT_EQ(a.event.source, storage::EventSource::Local);
  EXPECT_EQ(a.event.created_at, a.container.created_at);
  EXPECT_FALSE(a.event.session_id);
  EXPECT_EQ(a.event.payload, nlohmann::json::parse(R"({"containerId":")" + a.container.id +
                                                   R"(","baseUrl":"http://127.0.0.1:7000/api","status":"ready",)"
                                                   R"("taskFamily":"harbor"})"));

  exec("UPDATE containers SET pool_id = 'pool-7', last_rollout_id = 'r-1'");
  clock_->advance(std::chrono::milliseconds(1500));
  ContainerUpsert again;
  again.base_url = "http://127.0.0.1:7000/api";
  again.status = "unhealthy";
  again.name = " \t ";
  again.location = "";
  ContainerWrite b = containers_.upsert_container(again);

  EXPECT_EQ(b.container.id, a.container.id);
  EXPECT_EQ(b.container.created_at, a.container.created_at);
  EXPECT_EQ(b.container.updated_at, "2025-01-01T00:00:01.500+00:00");
  EXPECT_EQ(b.container.name, "Attached container");
  EXPECT_EQ(b.container.location, "");
  EXPECT_EQ(b.container.status, "unhealthy");
  EXPECT_EQ(b.container.task_family, std::nullopt);  // a registration without one clears it
  EXPECT_EQ(b.container.pool_id, "pool-7");
  EXPECT_EQ(b.container.last_rollout_id, "r-1");
  EXPECT_EQ(b.event.payload["taskFamily"], nullptr);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM containers"), 1);
  EXPECT_EQ(events_of("container.registered"), 2);
}

TEST_F(ContainerStoreTest, BaseUrlKeyDropsOnlyTrailingSlashes) {
  for (const auto& [given, key] : std::vector<std::pair<std::string, std::string>>{
           {"http://h//", "http://h"}, {"///", ""}, {"http://h/ ", "http://h/ "}, {"http://h/a\\", "http://h/a\\"}}) {
    EXPECT_EQ(container_base_url_key(given), key) << given;
  }
}

TEST_F(ContainerStoreTest, ConcurrentRegistrationsOfOneKeyMakeOneRow) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([this, i] { register_url(i % 2 ? "http://h:1/" : "http://h:1"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM containers"), 1);
  EXPECT_EQ(events_of("container.registered"), 6);
}

TEST_F(ContainerStoreTest, ProbeResultsAndRolloutsUpdateTheRowAndJournalOnce) {
  std::string id = register_url("http://h:1", "craftax").container.id;
  clock_->advance(std::chrono::seconds(2));

  ContainerWrite probed =
      containers_.update_container_hydration(id, "unhealthy", {{"ok", false}}, {{"b", 1}, {"a", 2}}, std::nullopt);
  EXPECT_EQ(probed.container.task_family, "craftax");  // absent keeps the stored family
  EXPECT_EQ(probed.container.status, "unhealthy");
  EXPECT_EQ(probed.container.updated_at, "2025-01-01T00:00:02+00:00");
  EXPECT_EQ(query<std::string>("SELECT metadata_json FROM containers"), R"({"a":2,"b":1})");
  EXPECT_EQ(probed.event.kind, "container.probed");
  EXPECT_EQ(
      probed.event.payload,
      nlohmann::json({{"containerId", id}, {"status", "unhealthy"}, {"hydratedAt", "2025-01-01T00:00:02+00:00"}}));

  EXPECT_EQ(containers_.update_container_hydration(id, "ready", {}, {}, "harbor").container.task_family, "harbor");

  clock_->advance(std::chrono::milliseconds(1));
  ContainerWrite rolled = containers_.update_container_last_rollout(id, "rollout-9");
  EXPECT_EQ(rolled.container.last_rollout_id, "rollout-9");
  EXPECT_EQ(rolled.event.kind, "container.rollout.completed");
  EXPECT_EQ(rolled.event.payload,
            nlohmann::json(
                {{"containerId", id}, {"rolloutId", "rollout-9"}, {"updatedAt", "2025-01-01T00:00:02.001+00:00"}}));
  EXPECT_EQ(containers_.get_container(id), rolled.container);
}

TEST_F(ContainerStoreTest, UnknownIdsFailWithoutWritingAnEvent) {
  EXPECT_EQ(error_message([&] { containers_.get_container("nope"); }), "container not found: nope");
  EXPECT_EQ(error_message([&] { containers_.update_container_hydration("nope", "ready", {}, {}, "x"); }),
            "container not found: nope");
  EXPECT_EQ(error_message([&] { containers_.update_container_last_rollout("nope", "r"); }), "container not found: nope");
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(ContainerStoreTest, ListsMostRecentlyChangedFirstWithIdBreakingTies) {
  EXPECT_TRUE(containers_.list_containers().empty());
  exec(
      "INSERT INTO containers (id, name, location, status, created_at, updated_at) VALUES "
      "('ctr_b', 'B', 'local', 'ready', 't', '2025-01-01T00:00:00+00:00'), "
      "('ctr_a', 'A', 'local', 'ready', 't', '2025-01-01T00:00:00+00:00'), "
      "('ctr_c', 'C', 'local', 'ready', 't', '2025-01-02T00:00:00+00:00')");
  std::vector<std::string> ids;
  for (const ContainerDeployment& c : containers_.list_containers()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ctr_c", "ctr_a", "ctr_b"}));

  // Touching a container moves it to the head of the list.
  clock_->set_now(Clock::WallTime{std::chrono::seconds{1'900'000'000}});
  containers_.update_container_last_rollout("ctr_b", "r");
  EXPECT_EQ(containers_.list_containers().front().id, "ctr_b");
}

TEST_F(ContainerStoreTest, JsonColumnsRoundTripAndABrokenOneFailsEveryRead) {
  ContainerUpsert upsert;
  upsert.base_url = "http://h:1";
  upsert.status = "ready";
  upsert.health = nullptr;
  upsert.metadata = {{"z", {{"y", 1}, {"x", 2}}}};
  ContainerDeployment stored = containers_.upsert_container(upsert).container;
  EXPECT_EQ(query<std::string>("SELECT health_json FROM containers"), "null");
  EXPECT_EQ(query<std::string>("SELECT metadata_json FROM containers"), R"({"z":{"x":2,"y":1}})");
  EXPECT_TRUE(stored.health.is_null());
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(stored)),
            R"({"id":")" + stored.id +
                R"(","name":"Attached container","location":"local","status":"ready","baseUrl":"http://h:1",)"
                R"("poolId":null,"taskFamily":null,"lastRolloutId":null,"health":null,"metadata":{"z":{"x":2,"y":1}},)"
                R"("createdAt":"2025-01-01T00:00:00+00:00","updatedAt":"2025-01-01T00:00:00+00:00"})");

  exec("UPDATE containers SET health_json = '{not json'");
  EXPECT_NE(error_message([&] { containers_.get_container(stored.id); }), test::kNoError);
  EXPECT_NE(error_message([&] { containers_.list_containers(); }), test::kNoError);
  // The writer fails at its read-back and rolls its change back with its event.
  EXPECT_NE(error_message([&] { containers_.update_container_last_rollout(stored.id, "r"); }), test::kNoError);
  EXPECT_EQ(query<std::optional<std::string>>("SELECT last_rollout_id FROM containers"), std::nullopt);
  EXPECT_EQ(events_of("container.rollout.completed"), 0);
}

TEST(ContainerRegisterRequest, DecodesObjectsAndFiveElementArrays) {
  auto decode = [](std::string_view text) -> std::string {
    try {
      ContainerRegisterRequest r = container_register_request_spec().read(json::parse_value(text));
      return r.base_url + "|" + r.name.value_or("-") + "|" + (r.metadata ? r.metadata->dump() : "-");
    } catch (const Error& e) {
      return e.what();
    }
  };
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"({"baseUrl":"http://h","name":"n","metadata":{"a":1},"extra":true})", R"(http://h|n|{"a":1})"},
      {R"({"baseUrl":"http://h","metadata":null})", "http://h|-|-"},
      {R"({"base_url":"http://h"})", "missing field `baseUrl`"},
      {R"({"baseUrl":null})", "invalid type: null, expected a string"},
      {R"({"baseUrl":"http://h","name":5})", "invalid type: integer `5`, expected a string"},
      {R"([null,"http://h",null,null,[1]])", "http://h|-|[1]"},
      {R"([null,"http://h",null,null])", "invalid length 4, expected struct ContainerRegisterRequest with 5 elements"},
      {R"("http://h")", "invalid type: string \"http://h\", expected struct ContainerRegisterRequest"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace orvex::data
