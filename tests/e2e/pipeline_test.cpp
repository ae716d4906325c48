// The service end to end in normal operation and across restarts: what reaches the exchange, the
// rows of block_states and the Redis mirror, checked from outside the process.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "korbal_simulated_chain/deposit_accounts.hpp"
#include "pipeline_harness.hpp"

namespace korbal::e2e {
namespace {

namespace json = boost::json;
using ::testing::IsEmpty;

// The masked bodies of the pregenerated run, sorted; one per line.
const std::filesystem::path expected_bodies = KORBAL_E2E_DATA_DIR "/pregenerated_envelopes.jsonl";

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::size_t total(const std::map<std::uint64_t, std::size_t>& counts) {
  std::size_t n = 0;
  for (const auto& [slot, count] : counts) n += count;
  return n;
}

TEST(EndToEnd, PublishesExactEnvelopesAndRecordsEverySlotCompleted) {
  Pipeline p(12);
  p.start_chain({"--pregenerated", "6", "--distinct-blocks", "6", "--transactions", "24", "--watched-share",
                 "0.5", "--deposit-accounts", "3", "--seed", "11"});
  auto service = p.start_service();
  ASSERT_TRUE(service) << service.error().debug();

  auto rows = p.wait_for_rows(6, 30s);
  ASSERT_EQ(rows.size(), 6u) << service->output();
  for (const auto& [slot, row] : rows) {
    EXPECT_EQ(row.status, "Completed") << slot;
    EXPECT_EQ(row.error, std::nullopt) << slot;
    EXPECT_EQ(row.error_message, std::nullopt) << slot;
  }

  auto counts = parsed_envelope_counts(service->output());
  ASSERT_EQ(counts.size(), 6u) << service->output();
  auto messages = p.drain_queue();
  ASSERT_EQ(messages.size(), total(counts));
  ASSERT_GT(messages.size(), 0u);

  std::vector<std::string> bodies;
  for (const auto& m : messages) {
    EXPECT_EQ(m.exchange, p.exchange);
    EXPECT_EQ(m.routing_key, "");
    EXPECT_EQ(m.property_flags, korbal::testing::delivery_mode_flag)
        << "a property other than the delivery mode";
    EXPECT_EQ(m.delivery_mode, 2) << "an envelope is not persistent";
    bodies.push_back(masked_body(m.body));
  }
  std::sort(bodies.begin(), bodies.end());
  if (std::getenv("KORBAL_E2E_WRITE_EXPECTED") != nullptr) {
    std::ofstream out(expected_bodies);
    for (const auto& b : bodies) out << b << '\n';
  }
  EXPECT_EQ(bodies, read_lines(expected_bodies));
  // The time fields are set, not left out or zero.
  json::value first = json::parse(messages.front().body);
  EXPECT_GT(first.at("started_at_ms").as_int64(), 1'700'000'000'000);
  EXPECT_EQ(first.at("ended_at_ms"), first.at("started_at_ms"));
}

// The Redis state that the accounts of the simulated chain give: one hash per owner with its
// three addresses, a reverse key per set address naming the owner, and a set per kind holding
// those reverse keys.
void expect_mirror(const std::string& url, const korbal::testing::DepositAccount& a) {
  const std::string hash = "deposit_addresses:" + a.owner;
  ASSERT_EQ(redis_cli(url, {"HLEN", hash}), std::vector<std::string>{"3"}) << hash;
  const std::pair<const char*, bool> kinds[] = {{"svm", a.svm_set}, {"evm", a.evm_set}, {"sui", a.sui_set}};
  for (const auto& [kind, set_in_account] : kinds) {
    const std::string address = redis_cli(url, {"HGET", hash, kind}).at(0);
    std::string reverse = std::string("deposit_address_owner:") + kind + ":" + address;
    std::string set = std::string("deposit_address_owner_keys:") + kind;
    if (set_in_account) {
      EXPECT_FALSE(address.empty()) << a.owner << " " << kind;
      EXPECT_EQ(redis_cli(url, {"GET", reverse}), std::vector<std::string>{a.owner}) << reverse;
      EXPECT_EQ(redis_cli(url, {"SISMEMBER", set, reverse}), std::vector<std::string>{"1"}) << reverse;
    } else {
      EXPECT_EQ(redis_cli(url, {"SISMEMBER", set, reverse}), std::vector<std::string>{"0"}) << reverse;
    }
  }
}

std::size_t set_accounts(const std::vector<korbal::testing::DepositAccount>& accounts,
                         bool korbal::testing::DepositAccount::*kind) {
  return static_cast<std::size_t>(
      std::count_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a.*kind; }));
}

TEST(EndToEnd, MirrorsDepositAccountsAtStartAndAgainWhenABlockTouchesOne) {
  // Database 13 is this test's alone: the others' pipelines empty theirs as they start.
  Pipeline p(13);
  p.start_chain(quick_chain_arguments({"--seed", "5"}));
  const auto accounts = korbal::testing::make_deposit_accounts(4, 5);
  auto service = p.start_service();
  ASSERT_TRUE(service) << service.error().debug();
  ASSERT_TRUE(service->wait_for_line("Initial deposit address load complete: 4 accounts", 30s))
      << service->output();

  for (const auto& a : accounts) expect_mirror(p.redis_url, a);
  EXPECT_EQ(redis_cli(p.redis_url, {"SCARD", "deposit_address_owner_keys:svm"}),
            std::vector<std::string>{
                std::to_string(set_accounts(accounts, &korbal::testing::DepositAccount::svm_set))});
  EXPECT_EQ(redis_cli(p.redis_url, {"SCARD", "deposit_address_owner_keys:evm"}),
            std::vector<std::string>{
                std::to_string(set_accounts(accounts, &korbal::testing::DepositAccount::evm_set))});
  EXPECT_EQ(redis_cli(p.redis_url, {"SCARD", "deposit_address_owner_keys:sui"}),
            std::vector<std::string>{
                std::to_string(set_accounts(accounts, &korbal::testing::DepositAccount::sui_set))});

  // Emptied, the mirror comes back only through blocks that touch an account.
  ASSERT_EQ(redis_cli(p.redis_url, {"FLUSHDB"}), std::vector<std::string>{"OK"});
  // The first block that touches an account after that; a block that touches none lists [].
  std::size_t from = service->output().size();
  std::optional<std::string> touched;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!touched && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = wait_for_line_after(*service, from, "Deposit address accounts: [", left);
    if (!line) break;
    if (line->find("[]") == std::string::npos)
      touched = std::move(line);
    else
      from = service->output().find(*line, from) + line->size();
  }
  ASSERT_TRUE(touched) << service->output();
  auto open = touched->find('[');
  auto close = touched->find_first_of(",]", open);
  std::string key = touched->substr(open + 1, close - open - 1);
  auto account =
      std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a.pubkey == key; });
  ASSERT_NE(account, accounts.end()) << *touched;
  EXPECT_TRUE(eventually(
      [&] {
        return redis_cli(p.redis_url, {"EXISTS", "deposit_addresses:" + account->owner})[0] == "1";
      },
      10s));
  expect_mirror(p.redis_url, *account);
}

TEST(EndToEnd, BlocksWithAnEmptyOrNoTransactionListPublishNothing) {
  Pipeline p(14);
  // Slots 1001 and 1003 carry no transaction list, 1000 and 1002 an empty one.
  p.start_chain(
      {"--pregenerated", "4", "--transactions", "0", "--bare-every", "2", "--deposit-accounts", "2"});
  auto service = p.start_service();
  ASSERT_TRUE(service) << service.error().debug();
  auto rows = p.wait_for_rows(4, 30s);
  ASSERT_EQ(rows.size(), 4u);
  for (std::uint64_t slot : {1000, 1002}) {
    EXPECT_EQ(rows[slot].status, "Completed") << slot;
    EXPECT_EQ(rows[slot].error, std::nullopt) << slot;
  }
  for (std::uint64_t slot : {1001, 1003}) {
    EXPECT_EQ(rows[slot].status, "Failed") << slot;
    EXPECT_EQ(rows[slot].error, "Unknown") << slot;
    EXPECT_EQ(rows[slot].error_message, "No transactions in block") << slot;
  }
  auto counts = parsed_envelope_counts(service->output());
  EXPECT_EQ(counts, (std::map<std::uint64_t, std::size_t>{{1000, 0}, {1002, 0}}));
  EXPECT_EQ(lines_with(service->output(), "Failed to parse block: No transactions in block").size(), 2u)
      << service->output();
  EXPECT_THAT(p.drain_queue(500ms), IsEmpty());
  EXPECT_THAT(lines_with(service->output(), "Enqueing"), IsEmpty());
}

TEST(EndToEnd, ARestartResumesAfterTheHighestCompletedSlot) {
  Pipeline p(15);
  p.start_chain(quick_chain_arguments({"--seed", "8"}));
  std::uint64_t highest = 0;
  std::set<std::uint64_t> pending;  // slots the first run left unfinished
  {
    auto first = p.start_service();
    ASSERT_TRUE(first) << first.error().debug();
    p.wait_for_rows(5, 30s);
    first->stop();
    ASSERT_TRUE(first->wait_exit(10s));
    auto completed = completed_slots(read_block_states(p.db));
    ASSERT_FALSE(completed.empty());
    highest = *completed.rbegin();
    pending = pending_slots(p.db);
  }
  auto second = p.start_service();
  ASSERT_TRUE(second) << second.error().debug();
  auto start = second->wait_for_line("Indexer start: source=", 30s);
  ASSERT_TRUE(start) << second->output();
  EXPECT_THAT(*start, ::testing::HasSubstr(
                          "Indexer start: source=sqlite, start_slot=" + std::to_string(highest) + ","));
  EXPECT_TRUE(second->wait_for_line("Starting from slot " + std::to_string(highest), 10s))
      << second->output();
  // It parses the slot after the highest completed one, and at or below it only the slots the
  // first run left "Pending" (blocks of one listing reach the parser in the order their fetches
  // end, so not necessarily that one first).
  ASSERT_TRUE(second->wait_for_line("Slot " + std::to_string(highest + 1) + " parsed", 30s))
      << second->output();
  auto counts = parsed_envelope_counts(second->output());
  ASSERT_FALSE(counts.empty());
  for (const auto& [slot, envelopes] : counts) {
    if (slot <= highest) {
      EXPECT_TRUE(pending.contains(slot)) << "slot " << slot << " was parsed again";
    }
  }
}

// Killed before any slot was completed, with the start taken from the chain, and restarted once
// the chain has gone on: the restart resumes after the highest slot the first run had listed,
// fetches the listed ones first, and skips no slot between them and the chain's newer latest.
TEST(EndToEnd, AKillBeforeTheFirstCompletedSlotLosesNoSlot) {
  Pipeline p(15);
  // Every block refused for the first 15 s, so that the first run lists slots and completes none,
  // also when an instrumented build is slow to start.
  p.start_chain(quick_chain_arguments({"--failing-blocks-ms", "15000"}));
  Pipeline::ServiceOptions from_latest;
  from_latest.start_slot = std::nullopt;
  std::set<std::uint64_t> listed;
  {
    auto first = p.start_service(from_latest);
    ASSERT_TRUE(first) << first.error().debug();
    ASSERT_TRUE(eventually([&] { return pending_slots(p.db).size() >= 3; }, 12s)) << first->output();
    first->kill();
    ASSERT_TRUE(first->wait_exit(10s));
    listed = pending_slots(p.db);
    ASSERT_THAT(completed_slots(read_block_states(p.db)), IsEmpty()) << first->output();
  }
  // The chain makes a block every 100 ms: about 20 slots that no run has listed yet.
  std::this_thread::sleep_for(2s);
  const std::uint64_t first_listed = *listed.begin(), last_listed = *listed.rbegin();
  auto second = p.start_service(from_latest);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_TRUE(second->wait_for_line(
      "Indexer start: source=sqlite, start_slot=" + std::to_string(last_listed) + ",", 30s))
      << second->output();
  EXPECT_TRUE(second->wait_for_line("Revisiting " + std::to_string(listed.size()) +
                                        " slots left pending below slot " + std::to_string(last_listed),
                                    10s))
      << second->output();
  const std::uint64_t through = last_listed + 30;
  const bool all_completed = eventually(
      [&] {
        const auto rows = read_block_states(p.db);
        for (std::uint64_t s = first_listed; s <= through; ++s)
          if (!rows.contains(s) || rows.at(s).status != "Completed") return false;
        return true;
      },
      60s);
  const auto rows = read_block_states(p.db);
  for (std::uint64_t s = first_listed; s <= through; ++s)
    EXPECT_TRUE(rows.contains(s) && rows.at(s).status == "Completed") << "slot " << s;
  EXPECT_TRUE(all_completed) << second->output();
  second->stop();
}

// The service killed while it catches up, with one early slot's block slow to come (so that many
// later slots finish first, and rows land far out of slot order), then restarted: it revisits the
// slots left pending below its resume point and runs to the chain's last slot.
TEST(EndToEnd, AKillDuringCatchUpAndARestartLoseNoSlotAndRepublishNoCompletedOne) {
  constexpr std::uint64_t slot_count = 300, slow_slot = 1010;
  Pipeline p(15);
  // Every slot a block of its own, so that an envelope names its slot.
  p.start_chain({"--pregenerated", std::to_string(slot_count), "--distinct-blocks",
                 std::to_string(slot_count), "--transactions", "40", "--watched-share", "0.3",
                 "--deposit-accounts", "4", "--seed", "9", "--slow-slot", std::to_string(slow_slot),
                 "--slow-slot-ms", "8000"});
  std::set<std::uint64_t> completed_at_kill;
  std::string log;
  {
    auto first = p.start_service();
    ASSERT_TRUE(first) << first.error().debug();
    ASSERT_TRUE(eventually([&] { return completed_slots(read_block_states(p.db)).size() >= 100; }, 60s))
        << first->output();
    first->kill();
    ASSERT_TRUE(first->wait_exit(10s));
    log = first->output();
    completed_at_kill = completed_slots(read_block_states(p.db));
  }
  ASSERT_LT(completed_at_kill.size(), slot_count) << "the kill came after the catch-up";
  ASSERT_FALSE(completed_at_kill.contains(slow_slot)) << "the slow slot was done before the kill";
  const std::uint64_t highest = *completed_at_kill.rbegin();
  ASSERT_GT(highest, slow_slot);

  auto second = p.start_service();
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_TRUE(
      second->wait_for_line("Indexer start: source=sqlite, start_slot=" + std::to_string(highest), 30s))
      << second->output();
  EXPECT_TRUE(second->wait_for_line("slots left pending below slot " + std::to_string(highest), 10s))
      << second->output();
  // The deadline only keeps a stuck run from hanging: an instrumented build catches up far slower.
  eventually([&] { return read_block_states(p.db).size() == slot_count; }, 180s);
  second->stop();
  ASSERT_TRUE(second->wait_exit(10s));
  log += second->output();

  const auto rows = read_block_states(p.db);
  const auto counts = parsed_envelope_counts(log);
  std::set<std::uint64_t> all;
  for (std::uint64_t s = 1000; s < 1000 + slot_count; ++s) all.insert(s);
  const auto messages = p.drain_queue();
  const auto delivered = delivered_per_slot(p.chain_url(), all, messages);
  const auto published = delivered_per_slot(p.chain_url(), completed_at_kill, messages, Repeats::Counted);

  std::size_t without_final_row = 0, envelopes_lost = 0, republished = 0;
  for (std::uint64_t s : all) {
    const auto row = rows.find(s);
    if (row == rows.end() || row->second.status != "Completed") ++without_final_row;
    EXPECT_TRUE(row != rows.end() && row->second.status == "Completed") << "slot " << s;
    const std::size_t expected = counts.contains(s) ? counts.at(s) : 0;
    EXPECT_TRUE(counts.contains(s)) << "slot " << s << " was never parsed";
    envelopes_lost += expected - std::min(expected, delivered.at(s));
    EXPECT_EQ(delivered.at(s), expected) << "slot " << s;
  }
  for (std::uint64_t s : completed_at_kill) {
    republished += published.at(s) - std::min(published.at(s), counts.at(s));
    EXPECT_EQ(published.at(s), counts.at(s)) << "completed slot " << s << " published again";
  }
  std::cout << "after the restart: " << without_final_row << " slots without a final row, " << envelopes_lost
            << " envelopes never delivered, " << republished
            << " envelopes of slots completed before the kill delivered twice\n";
}

}  // namespace
}  // namespace korbal::e2e
