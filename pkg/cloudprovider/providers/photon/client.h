// A Photon Controller REST API (version 1) client: JSON over HTTPS, a
// bearer token when authentication is on, tasks polled until they end.
// Every exchange has a deadline; an answer outside 2xx is an error carrying
// the controller's code and message.
//
// Thread safety: a client may be used from one thread at a time; the HTTP
// client underneath is shared.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"

namespace unicorv::pkg::cloudprovider::photon {

struct ClientSettings {
  base::clock::Clock* clock = nullptr;  // null: the real clock
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  base::clock::Duration task_poll = std::chrono::milliseconds(100);
  base::clock::Duration task_timeout = std::chrono::minutes(30);
  int task_retries = 3;  // failed polls retried before the wait fails
};

struct Vm {
  std::string id, name;
};

struct Task {
  std::string id, state, entity_id;
  rapidjson::Document properties;  // "resourceProperties"
};

class ApiClient {
 public:
  ApiClient(std::shared_ptr<base::http::Client> http, std::string target, std::string token, ClientSettings s);

  // GET /v1/status: the status record as JSON text.
  base::Result<std::string> Status();
  // The access token of a password grant at the deployment's authentication
  // service (GET /v1/auth names it; always https).
  base::Result<std::string> TokenByPassword(const std::string& user, const std::string& password);
  // Every page of the project's VM list, in order.
  base::Result<std::vector<Vm>> ListVms(const std::string& project);
  // Starts the VM's network query: the task.
  base::Result<Task> GetNetworks(const std::string& vm);
  base::Result<Task> AttachDisk(const std::string& vm, const std::string& disk);
  base::Result<Task> DetachDisk(const std::string& vm, const std::string& disk);
  // The VMs the disk is attached to.
  base::Result<std::vector<std::string>> DiskVms(const std::string& disk);
  base::Result<Task> CreateDisk(const std::string& project, const std::string& body);
  base::Result<Task> DeleteDisk(const std::string& disk);
  // Polls until the task is "COMPLETED" (returned), "ERROR" or out of time.
  base::Result<Task> WaitForTask(const std::string& id);

 private:
  // `url_or_path`: a path appended to the target, or an absolute URL.
  base::Result<rapidjson::Document> Call(base::http::bh::verb verb, const std::string& url_or_path,
                                         std::string body = "", std::string content_type = "application/json");
  base::Result<Task> CallTask(base::http::bh::verb verb, const std::string& path, std::string body = "");

  std::shared_ptr<base::http::Client> http_;
  std::string target_, token_;
  ClientSettings s_;
  base::clock::Clock* clock_;
  bool answered_ = false;  // the last call got an HTTP answer
};

// The error text of a non-2xx answer.
std::string ErrorText(int status, std::string_view body);

}  // namespace unicorv::pkg::cloudprovider::photon
