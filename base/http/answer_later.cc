/*
 * Contains exceptions from posted work, and lets code write a later answer through an ordinary
 * writer. Streamed chunks gather in streamed_ until Flush sends them as one response.
 */
#include "base/http/answer_later.h"

#include <exception>

#include "base/log.h"

namespace unicorv::base::http {

void RunPosted(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    LogError("http: work posted for an answer threw: {}", e.what());
  } catch (...) {
    LogError("http: work posted for an answer threw an exception of unknown type");
  }
}

base::Status LaterWriter::Send(Response res) {
  if (started_ || handed_) return base::FailedPrecondition("http: answer already started");
  started_ = true;
  return later_->Send(std::move(res));
}

base::Status LaterWriter::StartStream(int status, bh::fields headers) {
  if (started_ || handed_) return base::FailedPrecondition("http: answer already started");
  started_ = true;
  streamed_.emplace(static_cast<bh::status>(status), 11);
  // Assigns only the fields base, so the status and version (11 is HTTP/1.1) set above stay.
  static_cast<bh::fields&>(*streamed_) = std::move(headers);
  return base::OkStatus();
}

base::Status LaterWriter::WriteChunk(std::string_view data) {
  if (!streamed_) return base::FailedPrecondition("http: WriteChunk without StartStream");
  streamed_->body().append(data);
  return base::OkStatus();
}

std::shared_ptr<LaterAnswer> LaterWriter::AnswerLater() {
  // handed_ is not checked, so a repeated call returns the same answer.
  if (started_) return nullptr;
  handed_ = true;
  return later_;
}

void LaterWriter::Flush() {
  if (!streamed_) return;
  Response res = std::move(*streamed_);
  // Emptied so the destructor's Flush sends nothing twice, and a later WriteChunk fails.
  streamed_.reset();
  (void)later_->Send(std::move(res));
}

}  // namespace unicorv::base::http
