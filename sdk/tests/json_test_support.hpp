#pragma once
// Reads JSON text as T and gives the outcome as one comparable text: the value's debug form, or
// "error: " and the reading error.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/read.hpp"

namespace korbal::sdk::testing {

// The storage the tests' texts and lists are read into, open on the calling thread for the whole
// test program (the chain types hold views into it).
inline void open_test_storage() {
  thread_local BlockStorage storage;
  thread_local StorageScope scope(storage);
}

template <class T>
std::string read_outcome(std::string_view text) {
  open_test_storage();
  auto doc = json::parse(text);
  if (!doc) return "parse error: " + doc.error().message;
  auto value = json::read_as<T>(doc->root());
  if (!value) return "error: " + value.error().message;
  return debug::format(*value);
}

struct ReadCase {
  std::string_view json;
  std::string_view outcome;
};

template <class T>
void expect_outcomes(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_outcome<T>(c.json), c.outcome) << "input: " << c.json;
}

}  // namespace korbal::sdk::testing
