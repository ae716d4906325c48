#pragma once
// A database of the shared test Redis server for one test: emptied at the start, with a pool on
// it, a plain connection for checks, and a MONITOR connection that reports the commands sent to
// this database.

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "korbal_redis/connection.hpp"
#include "korbal_redis/pool.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/services.hpp"
#include "p_shared_lib/account.hpp"

namespace korbal::indexer::testing {

using namespace std::chrono_literals;

inline Result<redis::Reply> run(redis::Connection& c, std::vector<std::string> args);

// A write with a read of its own taken now, as if the record had just been read.
inline boost::asio::awaitable<Result<void>> upsert_now(const redis::Pool& pool,
                                                       const p_shared_lib::DepositAddresses& record) {
  const ReadTicket read = ReadTicket::take();
  co_return co_await upsert_to_redis(pool, record, read);
}

class RedisDb {
 public:
  // `db` is the test's own database number on the shared server.
  explicit RedisDb(int db) : db_(db) {
    const std::string base = korbal::testing::redis_url();
    url_ = base + std::to_string(db);
    pool_.emplace(*redis::Pool::create(url_));
    auto info = redis::parse_url(url_);
    admin_ = korbal::testing::run_async(redis::Connection::open(*info)).value();
    auto base_info = redis::parse_url(base);
    monitor_ = korbal::testing::run_async(redis::Connection::open(*base_info)).value();
    EXPECT_EQ(text(run(*admin_, {"FLUSHDB"})), "OK");
    EXPECT_EQ(text(run(*monitor_, {"MONITOR"})), "OK");
    sent();  // from here on only the test's own commands
  }

  const std::string& url() const { return url_; }
  const redis::Pool& pool() const { return *pool_; }
  redis::Connection& admin() { return *admin_; }

  // The commands sent to this database since the last call (or the start), each as its words
  // joined by spaces, the script of an EVAL and the hash of an EVALSHA shown as <script>, and the
  // commands a script ran marked "script: "; pool checks (PING) and database selection left out.
  std::vector<std::string> sent() {
    const std::string marker = "korbal-marker-" + std::to_string(++markers_);
    run(*admin_, {"ECHO", marker});
    std::vector<std::string> out;
    for (;;) {
      auto reply = korbal::testing::run_async(monitor_->next_reply(5s));
      if (!reply) {
        ADD_FAILURE() << "MONITOR: " << reply.error().message();
        return out;
      }
      auto [db, words, by_script] = parse_monitor_line(reply->text);
      if (db != db_ || words.empty()) continue;
      if (words[0] == "ECHO" && words.size() == 2 && words[1] == marker) return out;
      std::string upper = words[0];
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      if (upper == "PING" || upper == "SELECT" || upper == "ECHO" || upper == "CLIENT") continue;
      if ((upper == "EVAL" || upper == "EVALSHA") && words.size() > 1) words[1] = "<script>";
      std::string line;
      for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
      out.push_back(by_script ? "script: " + line : line);
    }
  }

  // Every key of the database with its type and content: "string:V", "hash:f=v,f=v", "set:a,b"
  // (fields and members sorted).
  std::map<std::string, std::string> dump() {
    std::map<std::string, std::string> out;
    auto keys = run(*admin_, {"KEYS", "*"});
    if (!keys) return out;
    for (const auto& k : keys->elements) {
      const std::string type = text(run(*admin_, {"TYPE", k.text}));
      std::vector<std::string> parts;
      if (type == "string") {
        parts.push_back(text(run(*admin_, {"GET", k.text})));
      } else if (type == "hash") {
        auto all = run(*admin_, {"HGETALL", k.text});
        for (std::size_t i = 0; all && i + 1 < all->elements.size(); i += 2)
          parts.push_back(all->elements[i].text + "=" + all->elements[i + 1].text);
      } else if (type == "set") {
        auto all = run(*admin_, {"SMEMBERS", k.text});
        for (std::size_t i = 0; all && i < all->elements.size(); ++i) parts.push_back(all->elements[i].text);
      }
      std::sort(parts.begin(), parts.end());
      std::string joined;
      for (const auto& p : parts) joined += (joined.empty() ? "" : ",") + p;
      out[k.text] = type + ":" + joined;
    }
    return out;
  }

  static std::string text(const Result<redis::Reply>& r) {
    if (!r) return "error: " + r.error().message();
    if (r->kind == redis::Reply::Kind::Integer) return std::to_string(r->integer);
    return r->text;
  }

 private:
  // `1700000000.1 [9 127.0.0.1:5000] "HSET" "k" "v"`: the database, the unescaped words and
  // whether a script ran the command (reported under the client "lua"); -1 for anything else.
  static std::tuple<int, std::vector<std::string>, bool> parse_monitor_line(const std::string& line) {
    auto open = line.find('[');
    if (open == std::string::npos) return {-1, {}, false};
    int db = std::atoi(line.c_str() + open + 1);
    auto close = line.find(']', open);
    if (close == std::string::npos) return {-1, {}, false};
    const bool by_script = line.compare(close - 4, 4, " lua") == 0;
    std::vector<std::string> words;
    std::size_t i = line.find(']', open);
    while (i != std::string::npos && (i = line.find('"', i + 1)) != std::string::npos) {
      std::string word;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
          word += line[i];
          continue;
        }
        char e = line[++i];
        if (e == 'n')
          word += '\n';
        else if (e == 'r')
          word += '\r';
        else if (e == 't')
          word += '\t';
        else if (e == 'x' && i + 2 < line.size()) {
          word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else
          word += e;
      }
      words.push_back(std::move(word));
    }
    return {db, words, by_script};
  }

  int db_;
  int markers_ = 0;
  std::string url_;
  std::optional<redis::Pool> pool_;
  std::unique_ptr<redis::Connection> admin_;
  std::unique_ptr<redis::Connection> monitor_;
};

// The captured lines of one level, without the level.
inline std::vector<std::string> lines_at(const korbal::testing::LogCapture& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.starts_with(level + " ")) out.push_back(l.substr(level.size() + 1));
  return out;
}

inline Result<redis::Reply> run(redis::Connection& c, std::vector<std::string> args) {
  auto call = [](redis::Connection& c,
                 std::vector<std::string> a) -> boost::asio::awaitable<Result<redis::Reply>> {
    std::vector<std::string_view> views(a.begin(), a.end());
    co_return co_await c.command(views);
  };
  return korbal::testing::run_async(call(c, std::move(args)));
}

// The 3304-byte image of an account: owner, SVM, EVM and Sui bytes each filled with one value
// (0: the address is unset).
inline std::vector<std::uint8_t> account_image(std::uint8_t owner, std::uint8_t svm, std::uint8_t evm,
                                               std::uint8_t sui) {
  std::vector<std::uint8_t> data(p_shared_lib::DepositAddresses::size, 0);
  std::fill(data.begin() + 8, data.begin() + 40, owner);
  std::fill(data.begin() + 48, data.begin() + 68, evm);
  std::fill(data.begin() + 72, data.begin() + 104, svm);
  std::fill(data.begin() + 104, data.begin() + 136, sui);
  std::fill(data.begin() + 136, data.end(), 0x5a);  // not read
  return data;
}

inline p_shared_lib::DepositAddresses record(std::uint8_t owner, std::uint8_t svm, std::uint8_t evm,
                                             std::uint8_t sui) {
  return *p_shared_lib::DepositAddresses::from_account_data(account_image(owner, svm, evm, sui));
}

}  // namespace korbal::indexer::testing
