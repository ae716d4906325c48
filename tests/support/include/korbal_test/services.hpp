#pragma once
// The URLs of the Redis and RabbitMQ servers that scripts/test-services started for the
// integration tests. A test that needs one and finds none fails: it never skips silently.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace korbal::testing {

// The value of `variable`, or a fatal test failure when it is unset or empty.
inline std::string service_url(const char* variable) {
  const char* url = std::getenv(variable);
  if (url == nullptr || *url == '\0') {
    ADD_FAILURE() << variable
                  << " is not set: run the integration tests through scripts/test, which starts the servers";
    return {};
  }
  return url;
}

inline std::string redis_url() {
  return service_url("KORBAL_TEST_REDIS_URL");
}
inline std::string amqp_url() {
  return service_url("KORBAL_TEST_AMQP_URL");
}
// The broker's TLS listener, with a certificate signed by the CA in `test_ca_file()`.
inline std::string amqps_url() {
  return service_url("KORBAL_TEST_AMQPS_URL");
}
inline std::string test_ca_file() {
  return service_url("KORBAL_TEST_CA_FILE");
}
// The folder of the running servers, for `scripts/test-services ctl`.
inline std::string services_dir() {
  return service_url("KORBAL_TEST_SERVICES_DIR");
}

}  // namespace korbal::testing
