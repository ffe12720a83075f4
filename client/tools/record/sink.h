// Where a recorder's events are written: the API server's event client, or a
// test's fake.
#pragma once

#include <string>
#include <utility>

#include "client/pkg/api/api.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::client::tools::record {

using Error = machinery::util::errors::Error;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Each returns the event as stored, or an error: a status error when the
  // server answered with one.
  virtual std::pair<client::pkg::api::Event, Error> Create(const client::pkg::api::Event& e) = 0;
  virtual std::pair<client::pkg::api::Event, Error> Update(const client::pkg::api::Event& e) = 0;
  virtual std::pair<client::pkg::api::Event, Error> Patch(const client::pkg::api::Event& e,
                                                          const std::string& patch) = 0;
};

}  // namespace unicorv::client::tools::record
