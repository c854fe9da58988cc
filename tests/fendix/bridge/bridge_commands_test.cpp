/*
 * Drives a running bridge over page connections and checks how it admits, stops, reports and
 * journals commands. The fixture replaces session set-up, the card lookup and the operations with
 * stubs, and each command's own JSON scripts what its stub sends, whether it blocks and how it
 * ends. Results are observed on two paths: messages read from the page, and events that the bridge
 * hands to record(). Both are filled from other threads, so tests wait for a counter or a status
 * before the next step instead of relying on timing. The last tests use the program's own wiring,
 * one of them against simulated servers.
 */
#include "fendix/bridge/internal/dispatch.h"
#include "fendix/bridge/internal/job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "fakes/http_server.h"
#include "fakes/labsim.h"
#include "fendix/bridge/internal/bridge_impl.h"
#include "fendix/desktop/wiring.h"
#include "fendix/session/session.h"
#include "support/bridge_test_client.h"
#include "support/json_text.h"
#include "support/result_matchers.h"

namespace orvane::fendix {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using ::orvane::testing::IsOk;
using testing::Page;
using testing::Received;

using orvane::testing::parse_or_die;

// Compared with both the page's messages and the journal's texts, so these two must match the
// bridge's wording exactly.
constexpr std::string_view kBusy = "дождитесь завершения текущего задания Fendix";
constexpr std::string_view kStopped = "Задание остановлено. Проверьте уже выполненные действия";

// Operation entries for the tests. Each sends what the command's "emit"
// lists, returns the error named by "fail", or with "block" waits for its
// token to end; "then" lists what it sends after that.
class BridgeCommand : public ::testing::Test {
 protected:
  // Default timing serves most of the tests; those that move a clock call start() again with their
  // own.
  void SetUp() override { start({}); }

  // May be called again within a test: the earlier bridge is closed first, and address_ then names
  // the new listener. The stubs are put in place before the bridge starts, so no page can reach it
  // without them.
  void start(CommandTiming timing) {
    if (bridge_) (void)bridge_->close();
    auto config = testing::loopback_config();
    // A single event is passed on as a span of one, so both callbacks end in record() and a lone
    // event counts as a burst of its own.
    config.on_event = [this](const Event& event) { record({&event, 1}); };
    config.on_events = [this](std::span<const Event> events) { record(events); };
    bridge_ = std::static_pointer_cast<BridgeImpl>(Bridge::create(std::move(config)));
    bridge_->commands.timing = timing;
    // Makes a session without any network. The code "bad" fails the connect, and "minimum" becomes
    // the version the lab server is said to require; when it is given, the bridge asks that server
    // again before a command.
    bridge_->commands.set_up_session =
        [this](const Context&, const json::Value& message,
               std::shared_ptr<const net::HttpClient> client) -> Result<std::shared_ptr<Session>> {
      if (json::text_of(message, "code") == "bad") return fail("некорректный код подключения ФГИС");
      auto session = std::make_shared<Session>();
      // The addresses are copied into the session here, so a test must set them before its page
      // connects.
      session->api = lab_api();
      session->fgis_base = fgis_base();
      session->client = std::move(client);
      session->organization =
          parse_or_die(R"({"id":17,"name":"Лаборатория","documentNumber":"RA.1"})");
      session->server_version = "10.0.0040";
      session->minimum_fendix_version = json::text_of(message, "minimum");
      return session;
    };
    // Stands in for asking FGIS for the laboratory's card, which a status check does; card_
    // chooses the outcome.
    bridge_->commands.company_details = [this](Session& session,
                                               const Context& ctx) -> Result<json::Value> {
      ++cards_asked_;
      // Polls every 5 ms until the test chooses another card or the check is cancelled. card_ is
      // read again afterwards, so a released check answers with the new choice.
      while (card_ == Card::slow) {
        if (ctx.wait_for(5ms)) return fail(*ctx.err());
      }
      switch (card_.load()) {
        case Card::refused:
          return fail("ФГИС не подтвердила карточку выбранной лаборатории");
        case Card::session_over:
          // Marks the session as well as returning the 401, as a session that FGIS has ended would
          // be.
          session.expired = static_cast<int32_t>(Expiry::fgis);
          return fail(http_error(401));
        default:
          return json::Value(json::Object{});
      }
    };
    // The Command argument is dropped because run_entry takes its whole script from the message.
    const auto entry = [this](Session& session, const Context& ctx, Command,
                              const json::Value& message,
                              const Emit& emit) { return run_entry(session, ctx, message, emit); };
    bridge_->commands.operations = Operations{
        .protocols = entry,
        .protocol_commands = {},  // all four
        .directories =
            [this](Session& session, const Context& ctx, Command, const json::Value& message,
                   const Emit& emit, const RecordImport& record) {
              if (const json::Value* imports = message.find("imports");
                  imports && imports->is_array()) {
                // Each id in "imports" is reported as a successful import with an equipment id
                // 1000 higher: 7 gives 1007. The ids must be integers, since the conversion is
                // dereferenced unchecked.
                for (const json::Value& id : imports->as_array()) {
                  record(EquipmentImport{.external_id = *id.to_int64(),
                                         .equipment_id = *id.to_int64() + 1000,
                                         .name = "Весы",
                                         .error = std::nullopt,
                                         .already_existed = false,
                                         .uncertain = false,
                                         .not_started = false});
                }
              }
              return run_entry(session, ctx, message, emit);
            },
        .other_data = entry,
    };
    ASSERT_THAT(bridge_->start(), IsOk());
    address_ = bridge_->status().address;
  }

  // The bridge's callbacks use the event members, which are declared after bridge_ and so
  // destroyed before it. Closing here ends those callbacks while the members still exist.
  void TearDown() override {
    if (bridge_) (void)bridge_->close();
  }

  // Plays the script in a fixed order: requests, messages, more requests, expiry mark, blocking,
  // late messages, result. Tests depend on it, for instance to know which journal event a request
  // belongs to.
  Result<void> run_entry(Session& session, const Context& ctx, const json::Value& message,
                         const Emit& emit) {
    // started_ only grows and shows whether an entry was reached at all; running_ falls again when
    // the entry is done.
    ++started_;
    ++running_;
    const auto ask_fgis = [&](std::string_view key) {
      // A missing key counts as zero requests.
      const int times = message.get(key).to_int64().value_or(0);
      for (int i = 0; i < times; ++i) (void)session.fgis_discard(ctx, "GET", "lk/api/account");
    };
    ask_fgis("fgisBefore");
    for (const json::Value& m :
         message.get("emit").if_array() ? message.get("emit").as_array() : json::Array{}) {
      emit(m);
    }
    ask_fgis("fgisAfter");
    // Only the session is marked; the entry still succeeds unless "fail" is given, so the bridge
    // has to notice the expiry itself.
    if (json::text_of(message, "expire") == "fgis") session.expired = 1;
    if (json::text_of(message, "expire") == "lab") session.expired = 2;
    // Returns once the job's context has ended, for example by a stop from the page.
    if (message.get("block") == json::Value(true)) ctx.wait();
    // Sent after the wait, so with "block" these messages show what still reaches the page once
    // the job was cancelled.
    if (const json::Value* then = message.find("then"); then && then->is_array()) {
      for (const json::Value& m : then->as_array()) emit(m);
    }
    // Falls before the entry returns, so running_ == 0 does not mean the bridge has finished with
    // the job. Tests that need that wait for active_jobs to reach 0.
    --running_;
    // A scripted failure takes precedence over a cancellation.
    if (const std::string error = json::text_of(message, "fail"); !error.empty()) {
      return fail(error);
    }
    // A stopped entry reports its cancellation as an error, which the bridge must not pass on to
    // the page.
    if (auto cause = ctx.err()) return fail(*cause);
    return ok();
  }

  // Also reads the answer to "connect", so the next message belongs to the test. May return null
  // after a failed open: a function with a result cannot use ASSERT, so callers check the page
  // themselves.
  std::unique_ptr<Page> connected_page() {
    auto page = Page::open(address_);
    EXPECT_NE(page, nullptr);
    if (!page) return page;
    page->send(R"({"cmd":"connect"})");
    EXPECT_EQ(page->receive_json().get("connect"), json::Value(true));
    return page;
  }

  void record(std::span<const Event> events) {
    if (std::any_of(events.begin(), events.end(), [](const Event& e) { return e.not_started; })) {
      // Waits before taking the lock, so events() and the address getters keep working while the
      // gate is shut. Whoever opens the gate must store true and then notify.
      journal_gate_.wait(false);
    }
    std::lock_guard lock(events_mu_);
    // Kept twice: in one flat list for lookups by command, and as delivered for tests of grouping.
    events_.insert(events_.end(), events.begin(), events.end());
    bursts_.emplace_back(events.begin(), events.end());
  }
  // Returns a copy, so callers can search it while further events arrive.
  std::vector<Event> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  std::vector<std::vector<Event>> bursts() {
    std::lock_guard lock(events_mu_);
    return bursts_;
  }
  // The events of operations of `command` that are item results.
  std::vector<Event> item_events(std::string_view command) {
    std::vector<Event> items;
    for (const Event& e : events()) {
      if (e.command == command && (e.protocol_id != 0 || e.external_id != 0)) items.push_back(e);
    }
    return items;
  }
  // The final event of `command`, once it came.
  std::optional<Event> final_event(std::string_view command) {
    // Progress events and events without text are passed over, and of several matches the last one
    // wins. An earlier run of the same command would match too, so a test that repeats a command
    // clears events_ first. Empty when nothing came in time.
    std::optional<Event> found;
    eventually([&] {
      for (const Event& e : events()) {
        if (e.command == command && e.protocol_id == 0 && e.external_id == 0 && !e.text.empty() &&
            e.level != EventLevel::progress) {
          found = e;
        }
      }
      return found.has_value();
    });
    return found;
  }

  // Proves with a request answered at once that nothing else is on its way
  // to the page (a read that times out would break the test's connection).
  // Not a status request: one sent while the last still runs goes unanswered.
  void expect_nothing_more(Page& page) {
    // "probe" names no command, so the bridge answers it at once with an error carrying its
    // attemptId. Anything sent earlier would be read first and fail the comparison.
    page.send(R"({"cmd":"probe","attemptId":"probe"})");
    const json::Value next = page.receive_json();
    EXPECT_EQ(next.get("attemptId"), json::Value("probe")) << json::write(next);
  }
  // Reads everything up to the answer of such a request.
  void drain(Page& page) {
    page.send(R"({"cmd":"probe","attemptId":"drain"})");
    // A null value means that the read failed; the loop then ends without reporting it.
    for (json::Value next = page.receive_json(); !next.is_null();) {
      if (next.get("attemptId") == json::Value("drain")) return;
      next = page.receive_json();
    }
  }

  // Guarded because session set-up reads the addresses on a bridge thread while a test may be
  // changing them.
  std::string lab_api() {
    std::lock_guard lock(events_mu_);
    return lab_api_;
  }
  std::string fgis_base() {
    std::lock_guard lock(events_mu_);
    return fgis_base_;
  }
  void set_fgis_base(std::string base) {
    std::lock_guard lock(events_mu_);
    fgis_base_ = std::move(base);
  }
  void set_lab_api(std::string api) {
    std::lock_guard lock(events_mu_);
    lab_api_ = std::move(api);
  }

  enum class Card { shown, refused, session_over, slow };
  // Atomic because the card stub reads it, repeatedly while slow, as the test changes it.
  std::atomic<Card> card_{Card::shown};
  std::atomic<int> cards_asked_{0};
  std::string lab_api_ = "https://lab.example/api/";
  std::string fgis_base_ = "https://fgis.example/";
  std::shared_ptr<BridgeImpl> bridge_;
  std::string address_;
  std::atomic<int> started_{0};
  std::atomic<int> running_{0};
  std::mutex events_mu_;
  std::vector<Event> events_;
  std::vector<std::vector<Event>> bursts_;  // as delivered together
  // While false, recording an item that was never started waits, as behind
  // a journal that takes long to write.
  std::atomic<bool> journal_gate_{true};
};

// A command that writes holds the only writing place across all pages. Others are refused and
// journalled as not started, while a reading command on another page runs beside it.
TEST_F(BridgeCommand, OneWriterAcrossBrowsersWhileOthersReadBesideIt) {
  auto first = connected_page();
  auto second = connected_page();
  ASSERT_TRUE(first && second);

  first->send(R"({"cmd":"sendProt","list":[1,2],"block":true})");
  // The writer must be running before the second page sends, or the second might take its place.
  ASSERT_TRUE(eventually([&] { return running_ == 1; }));

  // Only 5 and 6 are left of this list: "6" counts as a number, the repeats are dropped, and "07",
  // -3 and "x" are no ids.
  second->send(R"({"cmd":"sendProt","list":[5,"6",5,"07",-3,"x",6],"attemptId":"b-1"})");
  EXPECT_EQ(second->receive_json(), parse_or_die(R"({"cmd":"error","mess":")" + std::string(kBusy) +
                                                 R"(","attemptId":"b-1"})"));
  // Recorded on a task of its own, after the refusal went out.
  ASSERT_TRUE(eventually([&] { return item_events("sendProt").size() == 2u; }));
  const auto refused = item_events("sendProt");
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(refused[i].protocol_id, int64_t(i + 5));
    EXPECT_EQ(refused[i].text, kBusy);
    EXPECT_TRUE(refused[i].not_started);
    EXPECT_EQ(refused[i].level, EventLevel::warning);
    EXPECT_EQ(refused[i].lab, "Лаборатория");
    // The journal names the lab server by its origin, without the /api/ path of the session's
    // address.
    EXPECT_EQ(refused[i].server, "https://lab.example");
  }
  // The refusal is the page's only answer: no protocol result goes to it.
  expect_nothing_more(*second);

  // Equipment named by a refused import is journalled the same way.
  second->send(R"({"cmd":"importSi","list":[11,"12",11]})");
  EXPECT_EQ(second->receive_json().get("mess"), json::Value(kBusy));
  // The command is sent as "importSi" but journalled as "importSI", the name to look for. The
  // repeated 11 is counted once.
  ASSERT_TRUE(eventually([&] { return item_events("importSI").size() == 2u; }));
  const auto equipment = item_events("importSI");
  EXPECT_EQ(equipment[1].equipment_id, 12);
  EXPECT_TRUE(equipment[1].not_started);
  EXPECT_EQ(equipment[1].text, kBusy);

  // A reading command of the other browser is no writer and runs at once.
  second->send(R"({"cmd":"getDrafts","emit":[{"cmd":"getDrafts","status":"loaded","list":[]}]})");
  EXPECT_EQ(second->receive_json(),
            parse_or_die(R"({"cmd":"getDrafts","status":"loaded","list":[]})"));
  EXPECT_EQ(running_, 1);

  // The writer's own page gets nothing more admitted while it runs.
  first->send(R"({"cmd":"getDrafts"})");
  // Unlike the other page, the writer's own page is refused even a reading command.
  EXPECT_EQ(first->receive_json().get("mess"), json::Value(kBusy));

  // Once the writer has wound up, the other browser may write.
  first->send(R"({"cmd":"stop"})");
  ASSERT_TRUE(eventually([&] { return bridge_->status().active_jobs == 0; }));
  second->send(R"({"cmd":"sendProt","list":[9]})");
  // The first sendProt, getDrafts and this sendProt make three; the refused commands never reached
  // an entry.
  ASSERT_TRUE(eventually([&] { return started_ == 3; }));
}

// Shows that journalling a large refusal does not occupy the threads that serve pages. The journal
// is held shut while another page asks for its status and the running job is stopped.
TEST_F(BridgeCommand, HugeRefusedBatchesHoldUpNeitherOtherPagesNorARunningJob) {
  auto writer = connected_page();
  auto refused_a = connected_page();
  auto refused_b = connected_page();
  auto watcher = connected_page();
  ASSERT_TRUE(writer && refused_a && refused_b && watcher);
  writer->send(R"({"cmd":"sendProt","list":[1],"block":true,"then":[{"cmd":"afterStop"}]})");
  ASSERT_TRUE(eventually([&] { return running_ == 1; }));

  // Recording the refused items is slow until the gate opens; the gate opens
  // on every way out, or closing the bridge would wait for it forever.
  journal_gate_ = false;
  // Locals are destroyed in reverse order, so a failed assertion opens the gate before the pages
  // go and before TearDown closes the bridge.
  struct OpenGate {
    std::atomic<bool>& gate;
    ~OpenGate() {
      gate = true;
      gate.notify_all();
    }
  } open_gate{journal_gate_};

  std::string list;
  // Ids 1000 to 6999, which is 6000 items in each refusal.
  for (int id = 1000; id < 7000; ++id) list += (list.empty() ? "" : ",") + std::to_string(id);
  // One per network thread, as many as there are.
  refused_a->send(R"({"cmd":"sendProt","list":[)" + list + "]}");
  refused_b->send(R"({"cmd":"sendProt","list":[)" + list + "]}");
  EXPECT_EQ(refused_a->receive_json().get("mess"), json::Value(kBusy));
  EXPECT_EQ(refused_b->receive_json().get("mess"), json::Value(kBusy));

  watcher->send(R"({"cmd":"getStatus","attemptId":"w-1"})");
  // The gate is still shut, so an answer within two seconds cannot have waited for the journal.
  const json::Value status = watcher->receive_json(2s);
  EXPECT_EQ(status.get("attemptId"), json::Value("w-1")) << json::write(status);

  // The running job still hears its page and still reaches it.
  writer->send(R"({"cmd":"stop"})");
  // "afterStop" is sent only once the job's wait has ended, so reading it proves both that the
  // stop arrived and that the job can still send.
  EXPECT_EQ(writer->receive_json(2s).get("cmd"), json::Value("afterStop"));

  journal_gate_ = true;
  journal_gate_.notify_all();
  // Each refusal's items arrive together, in the order the page listed them,
  // so the journal can keep them in one write.
  std::vector<std::vector<Event>> refusals;
  ASSERT_TRUE(eventually([&] {
    // Rebuilt on each poll, since an earlier one may have seen only one refusal. bursts() returns
    // a copy, so moving out of it leaves the recorded bursts whole.
    refusals.clear();
    for (auto& burst : bursts()) {
      if (!burst.empty() && burst.front().text == kBusy) refusals.push_back(std::move(burst));
    }
    return refusals.size() == 2;
  }));
  for (const auto& burst : refusals) {
    ASSERT_EQ(burst.size(), 6000u);
    for (size_t i = 0; i < burst.size(); ++i) {
      EXPECT_EQ(burst[i].protocol_id, int64_t(1000 + i));
      // One refused command is one operation, however many items it names.
      EXPECT_EQ(burst[i].operation_id, burst.front().operation_id);
    }
  }
}

// A stop that names an operation cancels only that one, with one exception: sendProt also stops an
// update that announced sending as its next step.
TEST_F(BridgeCommand, StopCancelsTheNamedOperationOrWhateverRuns) {
  const struct {
    const char* name;
    const char* command;
    const char* stop;
    bool cancels;
  } cases[] = {
      {"nothing named", R"({"cmd":"getStaff","block":true})", "", true},
      {"its own name", R"({"cmd":"getStaff","block":true})", "getStaff", true},
      {"another name", R"({"cmd":"getStaff","block":true})", "sendProt", false},
      {"sending, after an update that announced it",
       R"({"cmd":"updateAddress","next":"sendProt","block":true})", "sendProt", true},
      {"sending, after an update that did not", R"({"cmd":"updateAddress","block":true})",
       "sendProt", false},
  };
  auto page = connected_page();
  ASSERT_TRUE(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // started_ keeps growing over the cases, so each case compares with its value before the
    // command.
    const int before = started_;
    page->send(c.command);
    ASSERT_TRUE(eventually([&] { return started_ == before + 1 && running_ == 1; }));
    // An empty operation name counts as none, so the first case stops whatever runs.
    page->send(std::string(R"({"cmd":"stop","operation":")") + c.stop + R"("})");
    if (c.cancels) {
      EXPECT_TRUE(eventually([&] { return running_ == 0; }, 2s));
    } else {
      // Nothing signals that a stop was ignored, so the test allows a fixed time before it looks.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(running_, 1);
      // Ends the job that was left running, so that the next case begins with an idle page.
      page->send(R"({"cmd":"stop"})");
      ASSERT_TRUE(eventually([&] { return running_ == 0; }));
    }
    // The stopped command's page is never sent the cancellation as an error.
    ASSERT_TRUE(eventually([&] { return bridge_->status().active_jobs == 0; }));
    expect_nothing_more(*page);
  }
}

// The entry sends the same three messages in both rounds. When it finishes, the page gets all of
// them in order; when it is stopped, the openNext in the middle is left out, so the page does not
// go on to the next step.
TEST_F(BridgeCommand, StoppedCommandKeepsItsPendingNextStepToItself) {
  const std::string command =
      R"({"cmd":"getStaff","emit":[{"cmd":"editMessage","messID":1,"mess":"идёт"},)"
      R"({"cmd":"openNext","nextFunc":"sendProt"},{"cmd":"getDraft","id":1}]%s})";
  auto page = connected_page();
  ASSERT_TRUE(page);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "finished");
    std::string text = command;
    // Blocking comes after the messages in the script, so openNext is emitted in the stopped round
    // too and it is the bridge that withholds it.
    text.replace(text.find("%s"), 2, stopped ? R"(,"block":true)" : "");
    page->send(text);
    EXPECT_EQ(page->receive_json().get("cmd"), json::Value("editMessage"));
    if (stopped) {
      ASSERT_TRUE(eventually([&] { return running_ == 1; }));
      page->send(R"({"cmd":"stop"})");
    } else {
      EXPECT_EQ(page->receive_json().get("cmd"), json::Value("openNext"));
    }
    EXPECT_EQ(page->receive_json().get("cmd"), json::Value("getDraft"));
    // In the stopped round this also shows that openNext does not arrive late.
    expect_nothing_more(*page);
  }
}

// A stopped batch turns its progress box into a warning only if the page has seen no item result
// yet. Once one was shown, the stop adds nothing to the page and only the journal records the
// unfinished items.
TEST_F(BridgeCommand, StoppedBatchWarnsItsProgressBoxOnlyBeforeAnyItemResult) {
  auto page = connected_page();
  ASSERT_TRUE(page);
  const json::Value warning =
      parse_or_die(R"({"cmd":"editMessage","messID":"m1","color":"warning","mess":")" +
                   std::string(kStopped) + R"("})");

  // No item result is sent here, so the stop has to update box "m1".
  page->send(R"({"cmd":"sendProt","list":[1,2],"messID":"m1","block":true})");
  ASSERT_TRUE(eventually([&] { return running_ == 1; }));
  page->send(R"({"cmd":"stop","operation":"sendProt"})");
  EXPECT_EQ(page->receive_json(), warning);
  // The box is updated before the batch is wound up.
  ASSERT_TRUE(eventually([&] { return bridge_->status().active_jobs == 0; }));
  expect_nothing_more(*page);

  // Item 3 gets its result before the stop and item 4 gets none.
  page->send(R"({"cmd":"sendProt","list":[3,4],"messID":"m1","block":true,"emit":[)"
             R"({"cmd":"protocolResult","id":3,"ok":true,"message":"Отправлен","externalId":"33",)"
             R"("_technical":{"requestId":"r"}}]})");
  const json::Value result = page->receive_json();
  EXPECT_EQ(result.get("id"), json::Value(3));
  // The technical details are removed from the page's copy; the journal event checked below still
  // has them.
  EXPECT_EQ(result.find("_technical"), nullptr);
  ASSERT_TRUE(eventually([&] { return running_ == 1; }));
  page->send(R"({"cmd":"stop"})");
  ASSERT_TRUE(eventually([&] { return bridge_->status().active_jobs == 0; }));
  expect_nothing_more(*page);

  // The item that never got a result is journalled as uncertain with the
  // reason the batch ended.
  std::vector<Event> second_batch;
  for (const Event& e : item_events("sendProt")) {
    // Leaves out items 1 and 2 of the first batch, whose events are in the same list.
    if (e.protocol_id >= 3) second_batch.push_back(e);
  }
  ASSERT_EQ(second_batch.size(), 2u);
  EXPECT_EQ(second_batch[0].level, EventLevel::success);
  // The result gave the id as the string "33"; the event holds it as a number.
  EXPECT_EQ(second_batch[0].external_id, 33);
  EXPECT_EQ(second_batch[0].technical, parse_or_die(R"({"requestId":"r"})"));
  EXPECT_EQ(second_batch[1].protocol_id, 4);
  EXPECT_TRUE(second_batch[1].uncertain);
  EXPECT_EQ(second_batch[1].text, kStopped);
}

// The closing event takes its level and text from what the operation sent: an error message
// outweighs an earlier plain text, character references are decoded, and a stock text is used when
// nothing was said. An import that reports no results counts as failed even though its entry
// succeeded.
TEST_F(BridgeCommand, FinalEventSumsUpWhatTheOperationSaid) {
  const struct {
    const char* name;
    std::string command;
    EventLevel level;
    const char* text;
  } cases[] = {
      {"nothing said", R"({"cmd":"getStaff"})", EventLevel::success, "Задание завершено"},
      {"a last text",
       R"({"cmd":"getStaff","emit":[{"cmd":"editMessage","mess":"Готово &amp; точка"}]})",
       EventLevel::success, "Готово & точка"},
      {"an error message",
       R"({"cmd":"getStaff","emit":[{"cmd":"editMessage","mess":"Шаг"},)"
       R"({"cmd":"error","mess":"Сбой &lt;1&gt;"}]})",
       EventLevel::warning, "Сбой <1>"},
      {"ok false with a title",
       R"({"cmd":"getStaff","emit":[{"cmd":"x","ok":false,"title":"Заголовок"}]})",
       EventLevel::warning, "Заголовок"},
      {"every character reference of a page's text",
       R"({"cmd":"getStaff","emit":[{"cmd":"x","ok":false,)"
       R"("message":"&laquo;Весы&raquo; &mdash; &#8470;&nbsp;5 &hellip;"}]})",
       EventLevel::warning, "«Весы» — №\u00a05 …"},
      {"a danger box",
       R"({"cmd":"getStaff","emit":[{"cmd":"editMessage","color":"danger","mess":"Плохо"}]})",
       EventLevel::danger, "Плохо"},
      {"a warning without text",
       R"({"cmd":"getStaff","emit":[{"cmd":"editMessage","color":"warning"}]})",
       EventLevel::warning, "Операция не подтверждена"},
      {"other data joins both texts",
       R"({"cmd":"sendOtherData","emit":[{"cmd":"setData","tab":"FGISOtherList","col":"description",)"
       R"("val":"запись отклонена"},{"cmd":"editMessage","color":"warning","mess":"Передано 1 из 2"}]})",
       EventLevel::warning, "Передано 1 из 2. запись отклонена"},
      {"the entry failed", R"({"cmd":"getStaff","fail":"ФГИС недоступна"})", EventLevel::danger,
       "ФГИС недоступна"},
      {"import without results", R"({"cmd":"importSi","list":[4]})", EventLevel::danger,
       "Задание завершено"},
  };
  auto page = connected_page();
  ASSERT_TRUE(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(events_mu_);
      // Most cases run getStaff, and without this final_event() would find the event of the case
      // before.
      events_.clear();
    }
    page->send(c.command);
    const std::string command = json::text_of(parse_or_die(c.command), "cmd");
    // The import is journalled as "importSI" whatever the spelling in the command.
    const auto last = final_event(command == "importSi" ? "importSI" : command);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->level, c.level);
    EXPECT_EQ(last->text, c.text);
    // The next command would be refused as busy while this job is still being wound up.
    ASSERT_TRUE(eventually([&] { return bridge_->status().active_jobs == 0; }));
    if (std::string(c.name) == "the entry failed") {
      // Whatever the entry sent comes first; the failure is the last word.
      json::Value error;
      // Also stops on a failed read, which then fails the comparison below instead of looping.
      do {
        error = page->receive_json();
      } while (!error.is_null() && error.get("cmd") != json::Value("error"));
      EXPECT_EQ(error.get("mess"), json::Value("ФГИС недоступна"));
    }
    // Empties the page's queue, since the cases send different numbers of messages.
    drain(*page);
  }
}

// Keeps the URL of each FGIS request it is told of.
class UrlRecorder final : public JobRecorder {
 public:
  // Keeps the request at its start and returns no observer, so nothing about its outcome is
  // recorded.
  std::unique_ptr<ExchangeObserver> begin(const ExchangeStart& request) override {
    std::lock_guard lock(mu_);
    json::Value exchange = json::Object{};
    exchange.set("url", request.url);
    kept_.push_back(std::move(exchange));
    return nullptr;
  }
  std::vector<json::Value> take() override {
    std::lock_guard lock(mu_);
    // Hands the list over and leaves it empty, so each exchange is given out once.
    return std::exchange(kept_, {});
  }

 private:
  std::mutex mu_;
  std::vector<json::Value> kept_;
};

// Requests to FGIS are attached to the first journal event that follows them, which makes their
// order within the entry significant.
TEST_F(BridgeCommand, EachJournalEventCarriesTheExchangesSinceThePreviousOne) {
  auto fgis = fakes::HttpServer::start();
  fgis->answer_json("GET", "/fgis/lk/api/account", 200, parse_or_die(R"({"ok":true})"));
  // Must come before the page connects, because the session copies the address at that moment.
  set_fgis_base(fgis->base_url() + "/fgis/");
  bridge_->commands.new_recorder = [] { return std::make_shared<UrlRecorder>(); };
  auto page = connected_page();
  ASSERT_TRUE(page);

  // One request precedes the result of item 1 and two follow it. Item 2 never gets a result.
  page->send(R"({"cmd":"sendProt","list":[1,2],"fgisBefore":1,"fgisAfter":2,)"
             R"("emit":[{"cmd":"protocolResult","id":1,"ok":true}]})");
  const auto last = final_event("sendProt");
  ASSERT_TRUE(last);
  const auto items = item_events("sendProt");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].exchanges.size(), 1u);
  EXPECT_EQ(json::text_of(items[0].exchanges[0], "url"), fgis->base_url() + "/fgis/lk/api/account");
  EXPECT_TRUE(items[1].uncertain);
  // The event for the item without a result claims none of the two later requests; they go to the
  // final event.
  EXPECT_TRUE(items[1].exchanges.empty());
  EXPECT_EQ(last->exchanges.size(), 2u);
  EXPECT_TRUE(last->batch_finished);
}

// The directories entry reports imports through its record callback and not as page messages; each
// report must still become an item event.
TEST_F(BridgeCommand, EquipmentResultsBecomeJournalEntries) {
  auto page = connected_page();
  ASSERT_TRUE(page);
  page->send(R"({"cmd":"importSI","imports":[7,8]})");
  const auto last = final_event("importSI");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->batch_finished);
  EXPECT_EQ(last->level, EventLevel::success);
  const auto items = item_events("importSI");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].external_id, 7);
  EXPECT_EQ(items[0].equipment_id, 1007);
  EXPECT_EQ(items[0].equipment_name, "Весы");
  EXPECT_EQ(items[0].text, "СИ импортировано в Orvane");
}

// The entry only marks the session as expired. The bridge must answer with the error first and
// then a status without connection, and drop the session.
TEST_F(BridgeCommand, ExpiredSessionIsEndedWithTheTextOfThePeerThatEndedIt) {
  const struct {
    const char* peer;
    const char* text;
    bool over;
  } cases[] = {
      {"fgis", "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение", true},
      {"lab", "Сессия Orvane завершена. Войдите в Orvane и повторите подключение", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    // Each case needs a page of its own session, since the one before has lost its session.
    auto page = connected_page();
    ASSERT_TRUE(page);
    page->send(std::string(R"({"cmd":"getStaff","attemptId":"e","expire":")") + c.peer + R"("})");
    EXPECT_EQ(page->receive_json(), parse_or_die(std::string(R"({"cmd":"error","mess":")") +
                                                 c.text + R"(","attemptId":"e"})"));
    json::Value status = page->receive_json();
    EXPECT_EQ(status.get("connect"), json::Value(false));
    // session_is_over is sent only when FGIS ended the session; its mere presence is the signal.
    EXPECT_EQ(status.find("session_is_over") != nullptr, c.over);
    page->send(R"({"cmd":"getStaff"})");
    // The session is gone, so a further command is refused before any entry is asked.
    EXPECT_EQ(page->receive_json().get("mess"),
              json::Value("подключитесь к нужной лаборатории во ФГИС"));
  }
}

// The lab server raises its minimum version after the page connected. The check made before a
// command must then refuse it, report every item as not started and end the session.
TEST_F(BridgeCommand, LabServerThatStopsAcceptingTheProgramEndsTheSessionBeforeWork) {
  auto server = fakes::HttpServer::start();
  set_lab_api(server->base_url() + "/lab/api/");
  // The server says "compatible" but names 3.1.0, above the running 3.0.5, so the comparison of
  // versions is what refuses.
  server->answer(
      "POST", "/lab/api/system/sync", 200,
      R"({"ok":true,"version":"10.0.0040","fendix":{"minimumVersion":"3.1.0","compatible":true}})");
  auto page = Page::open(address_);
  ASSERT_NE(page, nullptr);
  // The minimum 3.0.1 lets the connect pass and, by being present, makes the bridge ask the server
  // again before the command.
  page->send(R"({"cmd":"connect","minimum":"3.0.1"})");
  ASSERT_EQ(page->receive_json().get("connect"), json::Value(true));

  page->send(R"({"cmd":"publicPro","list":[21],"messID":5})");
  const std::string text =
      "Установлена Fendix 3.0.5. Сервер Orvane 10.0.0040 требует Fendix 3.1.0 или новее. "
      "Откройте «О программе» и проверьте обновления";
  // The order is part of the check: the item's result, the progress box, the error, and last the
  // status without connection.
  const json::Value result = page->receive_json();
  EXPECT_EQ(result,
            parse_or_die(R"({"cmd":"protocolResult","operation":"publicPro","id":21,"ok":false,)"
                         R"("message":")" +
                         text + R"(","notStarted":true,"externalId":21})"));
  EXPECT_EQ(page->receive_json(),
            parse_or_die(R"({"cmd":"editMessage","messID":5,"color":"danger","mess":")" + text +
                         R"("})"));
  EXPECT_EQ(page->receive_json().get("mess"), json::Value(text));
  EXPECT_EQ(page->receive_json().get("connect"), json::Value(false));
  // The refusal came before the operation, so the entry never ran.
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(bridge_->status().authorization_error, text);
  EXPECT_TRUE(bridge_->status().connections.empty());
}

// A status check keeps the session only if FGIS shows the card. The two failures also differ in
// order: a refused card gives the status first, an expired session gives the error first.
TEST_F(BridgeCommand, StatusCheckAsksFgisForTheLabsCard) {
  const struct {
    const char* name;
    Card card;
    std::vector<json::Value> replies;
    bool keeps_session;
  } cases[] = {
      {"card shown",
       Card::shown,
       {parse_or_die(R"({"cmd":"changeStatus","version":58,"appVersion":"3.0.5","connect":true,)"
                     R"("attemptId":"s","info":{"id":17,"name":"Лаборатория","number":"RA.1"}})")},
       true},
      {"card refused",
       Card::refused,
       {parse_or_die(
            R"({"cmd":"changeStatus","version":58,"appVersion":"3.0.5","connect":false,"attemptId":"s"})"),
        parse_or_die(
            R"({"cmd":"error","mess":"ФГИС не подтвердила карточку выбранной лаборатории","attemptId":"s"})")},
       false},
      {"FGIS session over",
       Card::session_over,
       {parse_or_die(
            R"({"cmd":"error","mess":"Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение","attemptId":"s"})"),
        parse_or_die(
            R"({"cmd":"changeStatus","version":58,"appVersion":"3.0.5","connect":false,"attemptId":"s","session_is_over":true})")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case connects under the same conditions; its own card is chosen only for the status
    // check.
    card_ = Card::shown;
    auto page = connected_page();
    ASSERT_TRUE(page);
    card_ = c.card;
    page->send(R"({"cmd":"getStatus","attemptId":"s"})");
    for (const json::Value& reply : c.replies) EXPECT_EQ(page->receive_json(), reply);
    EXPECT_EQ(bridge_->status().connections.size(), c.keeps_session ? 1u : 0u);
    // The next case counts connections, so this page must be gone from the bridge first.
    page.reset();
    ASSERT_TRUE(eventually([&] { return bridge_->status().browsers == 0; }));
  }
}

TEST_F(BridgeCommand, StopDuringTheRecheckJournalsEveryItemNotStartedAndTellsThePageNothing) {
  auto server = fakes::HttpServer::start();
  set_lab_api(server->base_url() + "/lab/api/");
  server->answer(
      "POST", "/lab/api/system/sync", 200,
      R"({"ok":true,"version":"10.0.0040","fendix":{"minimumVersion":"3.0.1","compatible":true}})");
  // The delay keeps the check pending long enough for the stop to arrive in the middle of it.
  server->fault("POST", "/lab/api/system/sync", fakes::Fault{.delay = 3s});
  auto page = Page::open(address_);
  ASSERT_NE(page, nullptr);
  page->send(R"({"cmd":"connect","minimum":"3.0.1"})");
  ASSERT_EQ(page->receive_json().get("connect"), json::Value(true));

  page->send(R"({"cmd":"removeProt","list":[8,9],"messID":"box"})");
  // The request has reached the server, so the command is now waiting for its answer.
  ASSERT_TRUE(eventually([&] { return server->count("/lab/api/system/sync") == 1; }));
  page->send(R"({"cmd":"stop","operation":"removeProt"})");
  ASSERT_TRUE(eventually([&] { return bridge_->status().active_jobs == 0; }));
  // The page stopped it and hears nothing more; the journal keeps each item.
  expect_nothing_more(*page);
  const auto items = item_events("removeProt");
  ASSERT_EQ(items.size(), 2u);
  for (size_t i = 0; i < items.size(); ++i) {
    // For removeProt the listed ids are external ones, so they are found in external_id and not in
    // protocol_id.
    EXPECT_EQ(items[i].external_id, int64_t(8 + i));
    EXPECT_EQ(items[i].text, kNotStartedReason);
    EXPECT_TRUE(items[i].not_started);
  }
  EXPECT_EQ(started_, 0);
  // The page keeps its session: only the command was stopped.
  EXPECT_EQ(bridge_->status().connections.size(), 1u);
}

// While a status check runs, a second one is dropped without an answer and a connect is refused as
// busy.
TEST_F(BridgeCommand, ConnectWaitsForARunningStatusCheckWhichAnswersOnce) {
  auto page = connected_page();
  ASSERT_TRUE(page);
  card_ = Card::slow;
  page->send(R"({"cmd":"getStatus","attemptId":"first"})");
  // The first check is now held in the card lookup, so the two messages below are sure to meet it
  // running.
  ASSERT_TRUE(eventually([&] { return cards_asked_ == 1; }));
  page->send(R"({"cmd":"getStatus","attemptId":"second"})");
  page->send(R"({"cmd":"connect","attemptId":"c"})");
  // This is the first message to arrive although the second status request was sent earlier, so
  // that one got no answer.
  EXPECT_EQ(page->receive_json(), parse_or_die(R"({"cmd":"error","mess":")" + std::string(kBusy) +
                                               R"(","attemptId":"c"})"));
  // Releases the waiting check, which then answers under its own attemptId.
  card_ = Card::shown;
  EXPECT_EQ(page->receive_json().get("attemptId"), json::Value("first"));
  expect_nothing_more(*page);
  EXPECT_EQ(cards_asked_, 1);
}

// The reason goes to the page as an error and also stays in the bridge's status, where the
// program's window can read it.
TEST_F(BridgeCommand, FailedConnectLeavesTheReasonForTheWindow) {
  auto page = Page::open(address_);
  ASSERT_NE(page, nullptr);
  page->send(R"({"cmd":"connect","code":"bad","attemptId":"c"})");
  EXPECT_EQ(page->receive_json(),
            parse_or_die(
                R"({"cmd":"error","mess":"некорректный код подключения ФГИС","attemptId":"c"})"));
  EXPECT_EQ(page->receive_json().get("connect"), json::Value(false));
  EXPECT_EQ(bridge_->status().authorization_error, "некорректный код подключения ФГИС");
}

// A restart may be reserved only when no job runs, the last delivery is old enough and no page is
// expected to send. The manual clock lets each limit be tested to the millisecond.
TEST_F(BridgeCommand, RestartWaitsForJobsDeliveriesAndAnnouncedSending) {
  // The quiet time after a delivery and the wait for an announced sending
  // pass only when the test moves the clock.
  auto clock = std::make_shared<ManualClock>();
  start({.status_check_limit = 20s,
         .quiet_after_delivery = 300ms,
         .await_send = 60s,
         .compatibility_limit = 20s,
         .clock = clock});
  // A job ends before its last messages are out and the quiet time counts
  // from their delivery, so the clock is moved only once that is made.
  const auto delivered = [&] {
    // These counters are changed by bridge threads, so they are read under the bridge's lock.
    BridgeLock lock(*bridge_);
    return bridge_->run && bridge_->run->jobs == 0 && bridge_->run->delivering == 0;
  };
  auto page = connected_page();
  ASSERT_TRUE(page);

  page->send(R"({"cmd":"getStaff","block":true})");
  ASSERT_TRUE(eventually([&] { return running_ == 1; }));
  EXPECT_FALSE(bridge_->reserve_restart()) << "a job runs";
  page->send(R"({"cmd":"stop"})");
  ASSERT_TRUE(eventually(delivered));
  EXPECT_FALSE(bridge_->reserve_restart()) << "just delivered";
  // 299 ms is one short of the quiet time; the next millisecond makes exactly 300, which is
  // already enough.
  clock->advance(299ms);
  EXPECT_FALSE(bridge_->reserve_restart()) << "still quiet";
  clock->advance(1ms);
  ASSERT_TRUE(bridge_->reserve_restart());
  // While the restart is reserved, new commands are refused with a text of their own.
  page->send(R"({"cmd":"getStaff","attemptId":"u"})");
  EXPECT_EQ(
      page->receive_json(),
      parse_or_die(
          R"({"cmd":"error","mess":"Fendix устанавливает обновление. Повторите после перезапуска","attemptId":"u"})"));
  bridge_->release_restart();

  // After a batch that announced sending, the page is waited for until it
  // sends, reconnects, disconnects or stops sending.
  const char* follow_ups[] = {R"({"cmd":"sendProt","list":[]})",
                              R"({"cmd":"connect"})",
                              R"({"cmd":"disconnect"})",
                              R"({"cmd":"removeKey"})",
                              R"({"cmd":"stop","operation":"sendProt"})",
                              R"({"cmd":"stop"})"};
  for (const char* follow_up : follow_ups) {
    SCOPED_TRACE(follow_up);
    // Some follow-ups end the session, and the next batch needs one.
    if (bridge_->status().connections.empty()) {
      page->send(R"({"cmd":"connect"})");
      ASSERT_EQ(page->receive_json().get("connect"), json::Value(true));
    }
    page->send(R"({"cmd":"publicPro","list":[1],"emit":[{"cmd":"done","nextFunc":"sendProt"}]})");
    EXPECT_EQ(page->receive_json().get("nextFunc"), json::Value("sendProt"));
    ASSERT_TRUE(eventually(delivered));
    // 350 ms is past the quiet time of 300 ms, so the refusal below can only come from the
    // announced sending.
    clock->advance(350ms);
    EXPECT_FALSE(bridge_->reserve_restart());
    page->send(follow_up);
    // Reads whatever the follow-up was answered with, since the number of answers differs between
    // them.
    drain(*page);
    ASSERT_TRUE(eventually(delivered));
    clock->advance(350ms);
    EXPECT_TRUE(eventually([&] { return bridge_->reserve_restart(); }, 1s));
    // A reservation left in place would refuse the next round's commands.
    bridge_->release_restart();
  }

  // A page that never follows up is waited for as long as the protocol says.
  if (bridge_->status().connections.empty()) {
    page->send(R"({"cmd":"connect"})");
    ASSERT_EQ(page->receive_json().get("connect"), json::Value(true));
  }
  page->send(R"({"cmd":"publicPro","list":[1],"emit":[{"cmd":"done","nextFunc":"sendProt"}]})");
  EXPECT_EQ(page->receive_json().get("nextFunc"), json::Value("sendProt"));
  drain(*page);
  ASSERT_TRUE(eventually(delivered));
  // The clock has stood still since the announcement, so this is 59.999 s into the wait of 60 s;
  // one more millisecond ends it.
  clock->advance(60s - 1ms);
  EXPECT_FALSE(bridge_->reserve_restart());
  clock->advance(1ms);
  EXPECT_TRUE(bridge_->reserve_restart());
  bridge_->release_restart();
}

TEST_F(BridgeCommand, RestartDoesNotWaitForAPageThatLeft) {
  // The clock stands still: only a quiet time that is not owed lets the
  // reservation through.
  auto clock = std::make_shared<ManualClock>();
  start({.status_check_limit = 20s,
         .quiet_after_delivery = 300ms,
         .await_send = 60s,
         .compatibility_limit = 20s,
         .clock = clock});
  auto page = connected_page();
  ASSERT_TRUE(page);
  // The connection's own quiet time is over before the job begins.
  ASSERT_TRUE(eventually([&] {
    // Waits until the answer to "connect" is delivered, since its quiet time counts from then.
    BridgeLock lock(*bridge_);
    return bridge_->run && bridge_->run->delivering == 0;
  }));
  clock->advance(350ms);
  page->send(R"({"cmd":"getStaff","block":true})");
  ASSERT_TRUE(eventually([&] { return running_ == 1; }));
  EXPECT_FALSE(bridge_->reserve_restart()) << "a job runs";

  // The page goes without stopping its job, so the lost connection itself has to end the job.
  page->drop();
  EXPECT_TRUE(eventually([&] { return bridge_->reserve_restart(); }));
  bridge_->release_restart();
}

// Commands whose entry is missing must be answered exactly like a name the bridge has never heard
// of.
TEST(BridgeCommandTable, CommandsWithoutTheirEntryAreUnknown) {
  auto bridge = std::static_pointer_cast<BridgeImpl>(make_fendix_bridge(testing::loopback_config()));
  // The program plugs in every entry; one left out makes its commands unknown.
  bridge->commands.operations.directories = nullptr;
  ASSERT_THAT(bridge->start(), IsOk());
  auto page = Page::open(bridge->status().address);
  ASSERT_NE(page, nullptr);
  for (const char* command : {"importSi", "updateAddress", "noSuch"}) {
    SCOPED_TRACE(command);
    // The list and the messID would draw item results and a box update from a known command; an
    // unknown one gives just the error.
    page->send(std::string(R"({"cmd":")") + command + R"(","list":[1],"messID":1})");
    EXPECT_EQ(page->receive_json(),
              parse_or_die(R"({"cmd":"error","mess":"неизвестная команда Fendix"})"));
  }
  // Comes last because a read that times out leaves the connection unusable.
  EXPECT_EQ(page->receive(200ms).kind, Received::Kind::timeout);
}

}  // namespace
}  // namespace orvane::fendix

namespace orvane::fendix {
namespace {

// "connect" over the real session set-up, against the simulated FGIS and lab
// server; commands then run against the session it made.
TEST(BridgeCommandConnect, SessionFromTheSetUpServesStatusAndCommandsUntilTheLabServerRefuses) {
  auto sim = fakes::LabSim::start();
  sim->set_sync(
      {.status = 200,
       .body = parse_or_die(R"({"ok":true,"version":"10.0.0040",)"
                            R"("fendix":{"minimumVersion":"3.0.1","compatible":true}})")});
  auto config = testing::loopback_config();
  config.fgis_base = sim->fgis_base();
  // The session's lab server is the simulator, whose origin is not among the vendor's and must be
  // allowed.
  config.allowed_origins = {sim->lab_origin()};
  // The entry below holds a reference to this counter, so it is declared before the bridge and
  // outlives it.
  std::atomic<int> ran{0};
  auto bridge = std::static_pointer_cast<BridgeImpl>(make_fendix_bridge(std::move(config)));
  // Only this entry is replaced, with one that counts its calls; getStaff is served by it.
  bridge->commands.operations.directories =
      [&](Session&, const Context&, Command, const json::Value&, const Emit&, const RecordImport&) {
        ++ran;
        return ok();
      };
  ASSERT_THAT(bridge->start(), IsOk());
  auto page = Page::open(bridge->status().address);
  ASSERT_NE(page, nullptr);

  json::Value connect = sim->connect_message();
  connect.set("attemptId", "c1");
  page->send(json::write(connect));
  const json::Value connected = page->receive_json();
  ASSERT_EQ(connected.get("connect"), json::Value(true)) << json::write(connected);
  EXPECT_EQ(connected.get("attemptId"), json::Value("c1"));
  const auto lab = sim->labs().front();
  EXPECT_EQ(json::text_of(connected.get("info"), "name"), lab.name);
  EXPECT_EQ(json::text_of(connected.get("info"), "number"), lab.document_number);
  ASSERT_EQ(bridge->status().connections.size(), 1u);
  EXPECT_EQ(bridge->status().connections[0].server, sim->lab_origin());
  EXPECT_EQ(bridge->status().connections[0].minimum_fendix_version, "3.0.1");

  page->send(R"({"cmd":"getStatus"})");
  EXPECT_EQ(page->receive_json().get("connect"), json::Value(true));

  page->send(R"({"cmd":"getStaff"})");
  // Waits for the job to be wound up as well, or the next command could be refused as busy.
  ASSERT_TRUE(eventually([&] { return ran == 1 && bridge->status().active_jobs == 0; }));

  // A server that named a minimum is asked again before each command.
  {
    // The minimum now equals the running version 3.0.5, so only "compatible": false can refuse,
    // and the text differs from that for an outdated program.
    sim->set_sync(
        {.status = 200,
         .body = parse_or_die(R"({"ok":true,"version":"10.0.0040",)"
                              R"("fendix":{"minimumVersion":"3.0.5","compatible":false}})")});
    page->send(R"({"cmd":"getStaff","attemptId":"g"})");
    const std::string refusal =
        "Сервер Orvane 10.0.0040 отклонил подключение Fendix 3.0.5. Проверьте обновления в "
        "разделе «О программе» или обратитесь к администратору";
    EXPECT_EQ(page->receive_json(),
              parse_or_die(R"({"cmd":"error","mess":")" + refusal + R"(","attemptId":"g"})"));
    EXPECT_EQ(page->receive_json().get("connect"), json::Value(false));
    // The count is unchanged: the refusal came before the entry.
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(bridge->status().connections.empty());
  }

  // The session is already gone, yet a disconnect is still answered with a status and no error.
  page->send(R"({"cmd":"disconnect","attemptId":"d"})");
  EXPECT_EQ(
      page->receive_json(),
      parse_or_die(
          R"({"cmd":"changeStatus","version":58,"appVersion":"3.0.5","connect":false,"attemptId":"d"})"));
  EXPECT_TRUE(bridge->status().connections.empty());
}

}  // namespace
}  // namespace orvane::fendix
