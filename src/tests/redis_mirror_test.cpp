// Writing records into the real test Redis: the keys after each write, the commands sent and
// those the write's script ran.

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "korbal_base/runtime.hpp"
#include "redis_db.hpp"

namespace korbal::indexer {
namespace {

using korbal::testing::LogCapture;
using testing::record;
using testing::RedisDb;

// Blocks until the write has ended, so `r` only has to live through the call. Each call takes its
// own read ticket, as if the record had just been read.
Result<void> upsert(const RedisDb& db, const p_shared_lib::DepositAddresses& r) {
  return korbal::testing::run_async(testing::upsert_now(db.pool(), r));
}

// The texts of one record, for the expectations.
struct Texts {
  explicit Texts(const p_shared_lib::DepositAddresses& r)
      : owner(r.owner_text()),
        hash("deposit_addresses:" + owner),
        svm(r.svm_address_text()),
        evm(p_shared_lib::normalize_evm_address(r.evm_address())),
        sui(p_shared_lib::normalize_sui_address(r.sui_address())),
        set{r.has_svm_address(), r.has_evm_address(), r.has_sui_address()} {}
  // Members are initialised in this order, not in the order of the constructor's list: `hash` is
  // built from `owner`, so `owner` has to stay declared before it.
  std::string owner, hash, svm, evm, sui;
  // In the order svm, evm, sui, which `call` and `writes` rely on. An unset address still has a
  // text above and still goes into the hash; these flags alone tell it apart.
  std::array<bool, 3> set;
  // Fields in sorted order, because `RedisDb::dump` sorts them; `hset` below keeps the order in
  // which the script sends them.
  std::string hash_content() const { return "hash:evm=" + evm + ",sui=" + sui + ",svm=" + svm; }
  std::string hset() const { return "HSET " + hash + " svm " + svm + " evm " + evm + " sui " + sui; }
  // The write's script as the client sends it: by hash (EVALSHA) or whole (EVAL).
  std::string call(const std::string& verb = "EVALSHA") const {
    // One digit per chain: a record with only an SVM address gives "100", a full one "111".
    std::string flags;
    for (bool s : set) flags += s ? '1' : '0';
    // The 7 is the number of keys that follow: the hash, three set keys and three reverse keys.
    // Everything from the owner on is a plain argument, ending with the prefixes from which a
    // reverse key can be built for an address found in the old hash.
    return verb + " <script> 7 " + hash + " deposit_address_owner_keys:svm deposit_address_owner_keys:evm " +
           "deposit_address_owner_keys:sui " + reverse_lookup_key("svm", svm) + " " +
           reverse_lookup_key("evm", evm) + " " + reverse_lookup_key("sui", sui) + " " + owner + " " + svm +
           " " + evm + " " + sui + " " + flags +
           " deposit_address_owner:svm: deposit_address_owner:evm: deposit_address_owner:sui:";
  }
  // The script's writes: the hash, then each set address's reverse key and set member.
  std::vector<std::string> writes() const {
    std::vector<std::string> out{"script: " + hset()};
    const std::array<std::pair<const char*, const std::string*>, 3> chains{
        {{"svm", &svm}, {"evm", &evm}, {"sui", &sui}}};
    for (std::size_t c = 0; c < 3; ++c) {
      // An unset address gets neither a reverse key nor a set member, though its text is part of
      // the HSET above.
      if (!set[c]) continue;
      const std::string rk = reverse_lookup_key(chains[c].first, *chains[c].second);
      out.push_back("script: SET " + rk + " " + owner);
      out.push_back("script: SADD deposit_address_owner_keys:" + std::string(chains[c].first) + " " + rk);
    }
    return out;
  }
};

const std::string svm_set = "deposit_address_owner_keys:svm";
const std::string evm_set = "deposit_address_owner_keys:evm";
const std::string sui_set = "deposit_address_owner_keys:sui";

// Spells the key format out in full. The other tests build their expected keys with
// `reverse_lookup_key` itself, so a changed format would pass unnoticed in many of their
// comparisons.
TEST(ReverseLookupKey, JoinsChainAndAddress) {
  EXPECT_EQ(reverse_lookup_key("svm", "Abc"), "deposit_address_owner:svm:Abc");
  EXPECT_EQ(reverse_lookup_key("evm", "0x00"), "deposit_address_owner:evm:0x00");
}

// Each case prepares the database, makes one write, and compares warnings, result, the exact
// command sequence and the whole content of the database. After the table, the same kind of write
// is run as a user with restricted rights.
TEST(UpsertToRedis, EdgeCasesKeysAndCommands) {
  RedisDb db(1);
  const auto full = record(1, 0xa1, 0xe1, 0x51);
  const auto only_svm = record(1, 0xa1, 0, 0);
  const auto moved_svm = record(1, 0xb2, 0, 0);
  const auto zero = record(1, 0, 0, 0);
  const Texts f(full), a(only_svm), b(moved_svm), z(zero);
  const std::string rk_a = reverse_lookup_key("svm", f.svm);
  const std::string rk_b = reverse_lookup_key("svm", b.svm);
  const std::string rk_e = reverse_lookup_key("evm", f.evm);
  const std::string rk_s = reverse_lookup_key("sui", f.sui);
  // Reverse key for the text of an unset address. No write creates it, but a hash written with SVM
  // unset holds that text, so a later write with a real address treats this key as stale and looks
  // for it.
  const std::string rk_zero = reverse_lookup_key("svm", z.svm);
  using Keys = std::map<std::string, std::string>;
  using Lines = std::vector<std::string>;

  struct Case {
    const char* name;
    std::vector<p_shared_lib::DepositAddresses> before;  // written first
    // Sent after the writes of `before`, so they can damage or replace what those left, such as a
    // set key turned into a text.
    std::vector<std::vector<std::string>> raw_before;    // commands sent first
    p_shared_lib::DepositAddresses write;
    Lines commands;
    Keys keys;
    std::string error;  // empty: the write succeeds
    Lines warnings = {};
    bool script_unknown = false;  // the server is made to forget its scripts first
  };
  // Seven keys: the hash, one reverse key per chain and one single-member set per chain. Redis
  // drops a set with its last member, so a chain without an address has no set key at all.
  const Keys full_keys{{f.hash, f.hash_content()},  {rk_a, "string:" + f.owner}, {rk_e, "string:" + f.owner},
                       {rk_s, "string:" + f.owner}, {svm_set, "set:" + rk_a},    {evm_set, "set:" + rk_e},
                       {sui_set, "set:" + rk_s}};
  // The commands of one write of `t`: the script's call, its read of the hash, the stale keys'
  // removals, and its writes unless a removal failed.
  auto write_of = [&](const Texts& t, const Lines& removals, bool writes = true) {
    // The script reads the old hash before anything else, since the addresses found there decide
    // which reverse keys are stale. Removals come before the new writes, so a failed removal
    // leaves the old record whole.
    Lines out{t.call(), "script: HGETALL " + t.hash};
    for (const auto& r : removals) out.push_back("script: " + r);
    if (writes)
      for (const auto& w : t.writes()) out.push_back(w);
    return out;
  };
  // What the removal of stale reverse key `rk` runs: the key names the owner, is gone, or holds
  // another owner's text.
  auto removed = [&](const std::string& rk) -> Lines {
    // The set's type is checked first, so a set key of the wrong type stops the script before the
    // reverse key is deleted. GET then shows whether the key still names this owner; only then do
    // DEL and SREM run.
    return {"TYPE " + svm_set, "TYPE " + rk, "GET " + rk, "DEL " + rk, "SREM " + svm_set + " " + rk};
  };
  // With no reverse key there is no owner to compare, so GET and DEL are skipped, but the leftover
  // member is still taken out of the set.
  auto gone = [&](const std::string& rk) -> Lines {
    return {"TYPE " + svm_set, "TYPE " + rk, "SREM " + svm_set + " " + rk};
  };
  const std::string other_owner = Texts(record(2, 0, 0, 0)).owner;
  const std::string wrong_type = "WRONGTYPE Operation against a key holding the wrong kind of value";

  // The order of the cases matters at the start: "first write" has no earlier write of its own yet
  // expects a bare EVALSHA. That holds because the case before it ends with an EVAL, which leaves
  // the script cached, and FLUSHDB does not empty the script cache.
  const Case cases[] = {
      {"script not held by the server yet",
       {only_svm},
       {},
       moved_svm,
       // Asked for by its hash, refused, then sent whole.
       [&] {
         Lines l = write_of(b, removed(rk_a));
         // The refused EVALSHA stays at index 0 and the EVAL goes in at index 1. The script's own
         // lines appear once, after both, because the refused call ran nothing.
         l.insert(l.begin() + 1, b.call("EVAL"));
         return l;
       }(),
       {{f.hash, b.hash_content()}, {rk_b, "string:" + f.owner}, {svm_set, "set:" + rk_b}},
       "",
       {},
       true},
      {"first write", {}, {}, full, write_of(f, {}), full_keys, ""},
      {"unchanged record", {full}, {}, full, write_of(f, {}), full_keys, ""},
      {"SVM address A to B",
       {only_svm},
       {},
       moved_svm,
       write_of(b, removed(rk_a)),
       {{f.hash, b.hash_content()}, {rk_b, "string:" + f.owner}, {svm_set, "set:" + rk_b}},
       ""},
      {"SVM address A to zero",
       {only_svm},
       {},
       zero,
       write_of(z, removed(rk_a)),
       {{f.hash, z.hash_content()}},
       ""},
      {"SVM address zero to A",
       {zero},
       {},
       only_svm,
       write_of(a, gone(rk_zero)),
       {{f.hash, a.hash_content()}, {rk_a, "string:" + f.owner}, {svm_set, "set:" + rk_a}},
       ""},
      {"hash with only svm",
       {},
       {{"HSET", f.hash, "svm", b.svm}, {"SET", rk_b, f.owner}, {"SADD", svm_set, rk_b}},
       full,
       write_of(f, removed(rk_b)),
       full_keys,
       ""},
      {"stale reverse key gone, its member left in the set",
       {},
       {{"HSET", f.hash, "svm", b.svm}, {"SADD", svm_set, rk_b}},
       full,
       write_of(f, gone(rk_b)),
       full_keys,
       ""},
      {"stale reverse key naming another owner: kept",
       {},
       {{"HSET", f.hash, "svm", b.svm}, {"SET", rk_b, other_owner}, {"SADD", svm_set, rk_b}},
       full,
       write_of(f, {"TYPE " + svm_set, "TYPE " + rk_b, "GET " + rk_b}),
       [&] {
         Keys k = full_keys;
         k[rk_b] = "string:" + other_owner;
         // Both members stay: the new address's key and the one that belongs to the other owner.
         // `dump` sorts set members, hence min and max.
         k[svm_set] = "set:" + std::min(rk_a, rk_b) + "," + std::max(rk_a, rk_b);
         return k;
       }(),
       ""},
      {"other fields kept",
       {},
       {{"HSET", f.hash, "svm", f.svm, "evm", f.evm, "sui", f.sui, "note", "kept"}},
       full,
       write_of(f, {}),
       [&] {
         Keys k = full_keys;
         // HSET replaces just the fields it names, so "note" survives; a script that deleted and
         // rebuilt the hash would fail here.
         k[f.hash] = "hash:evm=" + f.evm + ",note=kept,sui=" + f.sui + ",svm=" + f.svm;
         return k;
       }(),
       ""},
      {"hash key holding a text",
       {},
       {{"SET", f.hash, "not a hash"}},
       full,
       {f.call(), "script: HGETALL " + f.hash},
       {{f.hash, "string:not a hash"}},
       "Failed to read existing deposit address hash: " + wrong_type},
      {"all addresses zero", {}, {}, zero, write_of(z, {}), {{f.hash, z.hash_content()}}, ""},
      {"stale set key holding a text",
       {only_svm},
       {{"DEL", svm_set}, {"SET", svm_set, "text"}},
       moved_svm,
       write_of(b, {"TYPE " + svm_set}, false),
       {{f.hash, a.hash_content()}, {rk_a, "string:" + f.owner}, {svm_set, "string:text"}},
       "Failed to remove stale SVM reverse key from set: " + wrong_type},
      {"EVM set key holding a text: its SADD fails the write, nothing after it runs",
       {},
       {{"SET", evm_set, "text"}},
       full,
       [&] {
         Lines l = write_of(f, {});
         // The full sequence has nine lines: call, HGETALL, HSET and three pairs of SET and SADD.
         // Seven remain, the last being the EVM SADD, which MONITOR reports although it fails.
         l.resize(l.size() - 2);  // the Sui SET and SADD
         return l;
       }(),
       [&] {
         // Redis does not roll back a script that stops with an error: the hash, the SVM keys and
         // the EVM reverse key written before the failing SADD remain, and only the Sui reverse
         // key and set are absent.
         Keys k = full_keys;
         k[evm_set] = "string:text";
         k.erase(rk_s);
         k.erase(sui_set);
         return k;
       }(),
       "Failed to SADD EVM reverse key: " + wrong_type},
      {"stale reverse key holding a hash",
       {},
       {{"HSET", f.hash, "svm", b.svm}, {"HSET", rk_b, "x", "y"}, {"SADD", svm_set, rk_b}},
       full,
       write_of(f, {"TYPE " + svm_set, "TYPE " + rk_b}),
       [&] {
         Keys k = full_keys;
         k[rk_b] = "hash:x=y";
         // Neither the foreign value nor its set member is touched, and the write still succeeds;
         // the warning is the one sign of it.
         k[svm_set] = "set:" + std::min(rk_a, rk_b) + "," + std::max(rk_a, rk_b);
         return k;
       }(),
       "",
       {"Stale SVM reverse key " + rk_b + " holds a value of another type; left as it is"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::run(db.admin(), {"FLUSHDB"});
    for (const auto& r : tc.before) ASSERT_TRUE(upsert(db, r).has_value());
    for (const auto& c : tc.raw_before) testing::run(db.admin(), c);
    // Has to follow the writes of `before`, which would load the script again.
    if (tc.script_unknown) testing::run(db.admin(), {"SCRIPT", "FLUSH"});
    // Drops the setup commands from the MONITOR stream, so the next call returns just what the
    // write under test sent.
    db.sent();
    LogCapture log("korbal_program_indexer::deposit_address_cache");
    auto written = upsert(db, tc.write);
    EXPECT_EQ(testing::lines_at(log, "WARN"), tc.warnings);
    if (tc.error.empty()) {
      // The streamed message is evaluated only when the check fails, so `error()` is not called on
      // a successful result.
      EXPECT_TRUE(written.has_value()) << written.error().message();
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_TRUE(written.error().message().starts_with(tc.error)) << written.error().message();
    }
    // Must come before `dump`, whose KEYS, TYPE and GET go to the same database and would appear
    // among the commands.
    EXPECT_EQ(db.sent(), tc.commands);
    EXPECT_EQ(db.dump(), tc.keys);
  }

  // The rights the README names are enough: a user holding only those writes, replaces and removes.
  testing::run(db.admin(), {"FLUSHDB"});
  // ACL users belong to the whole server, not to one database; the process id keeps runs that
  // share the server from using the same user.
  const std::string user = "korbal-indexer-" + std::to_string(::getpid());
  // Redis checks the commands inside a script against the caller's rights too, so the script's
  // reads, removals and writes are listed next to EVALSHA and EVAL.
  ASSERT_EQ(RedisDb::text(
                testing::run(db.admin(), {"ACL", "SETUSER", user, "reset", "on", ">pw-0451",
                                          "~deposit_address*", "+ping", "+hgetall", "+hset", "+set", "+sadd",
                                          "+evalsha", "+eval", "+type", "+get", "+del", "+srem", "+select"})),
            "OK");
  std::string url = db.url();
  // Puts the credentials right after the scheme, which expects a URL that carries none yet.
  url.insert(url.find("://") + 3, user + ":pw-0451@");
  auto pool = redis::Pool::create(url);
  ASSERT_TRUE(pool.has_value());
  const auto first = record(3, 0xa1, 0xe1, 0x51);
  const auto moved = record(3, 0xa2, 0, 0x51);
  // The three writes cover every right: a first write, then one that changes the SVM address and
  // unsets the EVM one, so stale keys are removed, then an unchanged repeat.
  for (const auto& r : {first, moved, moved}) {
    auto written = korbal::testing::run_async(testing::upsert_now(*pool, r));
    EXPECT_TRUE(written.has_value()) << written.error().message();
  }
  const Texts m(moved);
  EXPECT_EQ(db.dump(),
            (std::map<std::string, std::string>{{m.hash, m.hash_content()},
                                                {reverse_lookup_key("svm", m.svm), "string:" + m.owner},
                                                {reverse_lookup_key("sui", m.sui), "string:" + m.owner},
                                                {svm_set, "set:" + reverse_lookup_key("svm", m.svm)},
                                                {sui_set, "set:" + reverse_lookup_key("sui", m.sui)}}));
  // FLUSHDB does not remove ACL users, so the user is deleted by name.
  testing::run(db.admin(), {"ACL", "DELUSER", user});
}

// If Y writes first, the reverse key of A already names Y when X moves to B, so X leaves it alone.
// If X writes first, it deletes that key and Y creates it again. Both orders must end in the same
// keys.
TEST(UpsertToRedis, AnAddressMovingToAnotherOwnerKeepsItsNewOwnerInEitherOrder) {
  RedisDb db(2);
  const auto x_with_a = record(0x11, 0xa1, 0, 0);
  const auto x_with_b = record(0x11, 0xb2, 0, 0);
  const auto y_with_a = record(0x22, 0xa1, 0, 0);
  const Texts xa(x_with_a), xb(x_with_b), ya(y_with_a);
  const std::string rk_a = reverse_lookup_key("svm", xa.svm);
  const std::string rk_b = reverse_lookup_key("svm", xb.svm);
  const std::map<std::string, std::string> expected{
      {xa.hash, xb.hash_content()},
      {ya.hash, ya.hash_content()},
      {rk_a, "string:" + ya.owner},
      {rk_b, "string:" + xa.owner},
      {svm_set, "set:" + std::min(rk_a, rk_b) + "," + std::max(rk_a, rk_b)}};
  for (bool new_owner_first : {true, false}) {
    SCOPED_TRACE(new_owner_first ? "Y written before X" : "X written before Y");
    testing::run(db.admin(), {"FLUSHDB"});
    ASSERT_TRUE(upsert(db, x_with_a).has_value());
    if (new_owner_first) {
      ASSERT_TRUE(upsert(db, y_with_a).has_value());
      ASSERT_TRUE(upsert(db, x_with_b).has_value());
    } else {
      ASSERT_TRUE(upsert(db, x_with_b).has_value());
      ASSERT_TRUE(upsert(db, y_with_a).has_value());
    }
    EXPECT_EQ(db.dump(), expected);
  }
}

TEST(UpsertToRedis, ConcurrentWritesOfOneOwnerLeaveOneConsistentState) {
  RedisDb db(3);
  // 40 writes of one owner at once on the runtime, its SVM address cycling through five values.
  // The writes take their records by reference: the records outlive them.
  std::vector<p_shared_lib::DepositAddresses> records;
  // SVM bytes run from 0xa0 to 0xa4, eight records each. The vector is filled before the first
  // write starts, because a growing vector may move its elements away from under the references.
  for (int i = 0; i < 40; ++i) records.push_back(record(7, static_cast<std::uint8_t>(0xa0 + i % 5), 0, 0));
  std::vector<std::future<Result<void>>> writes;
  for (const auto& r : records)
    writes.push_back(asio::co_spawn(korbal::testing::test_runtime().executor(),
                                    testing::upsert_now(db.pool(), r), asio::use_future));
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(w.get().has_value());
  }
  auto keys = db.dump();
  const Texts owner(record(7, 0xa0, 0, 0));
  ASSERT_TRUE(keys.contains(owner.hash));
  // Which of the five addresses wins is not fixed, so the winner is read from the hash and the
  // other keys are checked against it.
  const std::string& hash = keys[owner.hash];
  // `svm` sorts last among the fields, so everything after "svm=" is the address.
  const std::string svm = hash.substr(hash.find("svm=") + 4);
  const std::string rk = reverse_lookup_key("svm", svm);
  // Comparing the whole database also catches a reverse key or set member left behind by any of
  // the four losing addresses.
  EXPECT_EQ(keys, (std::map<std::string, std::string>{
                      {owner.hash, hash}, {rk, "string:" + owner.owner}, {svm_set, "set:" + rk}}));
}

}  // namespace
}  // namespace korbal::indexer
