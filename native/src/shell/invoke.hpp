#pragma once
// A page's command request and the one-shot responder that answers it.

#include "app.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace shell {

// Answers a request exactly once. Copies share the same answer slot; the
// first resolve or reject wins and later ones are dropped. A request whose
// last copy is destroyed unanswered is rejected, so a page never waits forever.
class Responder {
public:
    using Sink = std::function<void(bool resolved, const nlohmann::json& value)>;

    explicit Responder(Sink sink) : m_slot(std::make_shared<Slot>(std::move(sink))) {}

    void resolve(const nlohmann::json& value) const { m_slot->answer(true, value); }
    void reject(const nlohmann::json& value) const { m_slot->answer(false, value); }
    bool answered() const { return m_slot->done.load(); }

private:
    struct Slot {
        explicit Slot(Sink s) : sink(std::move(s)) {}
        ~Slot()
        {
            if (!done.load())
                sink(false, "the command ended without an answer");
        }
        void answer(bool resolved, const nlohmann::json& value)
        {
            if (done.exchange(true))
                return;
            sink(resolved, value);
        }
        Sink sink;
        std::atomic<bool> done {false};
    };
    std::shared_ptr<Slot> m_slot;
};

struct InvokeRequest {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::shared_ptr<Window> window; // the calling window
    AppHandle app;
    Responder responder;
};

using InvokeHandler = std::function<void(InvokeRequest)>;

} // namespace shell
