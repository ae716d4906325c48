#pragma once
// The JSON-RPC answers of the simulated chain: one request body in, one reply body out. A reply
// is made of pieces so that a large block is written from its shared text without a copy.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korbal_simulated_chain/deposit_accounts.hpp"
#include "ledger.hpp"

namespace korbal::testing::simulated {

struct ReplyBody {
  std::string method;  // the request's method, "(invalid)" when it has none
  std::string head;
  std::shared_ptr<const std::string> shared;  // may be null
  std::string tail;

  std::size_t size() const { return head.size() + (shared ? shared->size() : 0) + tail.size(); }
};

class RpcMethods {
 public:
  RpcMethods(const Ledger& ledger, const std::vector<DepositAccount>& accounts);
  ReplyBody answer(std::string_view request_body) const;

 private:
  const Ledger& ledger_;
  const std::vector<DepositAccount>& accounts_;
  std::unordered_map<std::string, std::size_t> by_key_;
};

}  // namespace korbal::testing::simulated
