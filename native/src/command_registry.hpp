#pragma once
// The command table through which pages reach the core, and the dispatcher
// that decodes a request's arguments, runs the command and answers the page.

#include "shell/invoke.hpp"
#include "shell/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumivora {

using ArgValue = std::variant<std::string, std::int32_t, std::uint32_t, nlohmann::json>;
using ArgDecoder = std::function<shell::Result<ArgValue>(const nlohmann::json&)>;

// Decoders for the argument types of the table. A JSON number written with a
// decimal point or an exponent is never an integer here.
shell::Result<ArgValue> decode_text(const nlohmann::json& value);
shell::Result<ArgValue> decode_i32(const nlohmann::json& value);
shell::Result<ArgValue> decode_u32(const nlohmann::json& value);

struct ArgSpec {
    std::string_view key;
    ArgDecoder decode;
};

// Decoded page arguments by key.
class Args {
public:
    void set(std::string_view key, ArgValue value) { m_values.insert_or_assign(std::string(key), std::move(value)); }
    const std::string& text(std::string_view key) const { return std::get<std::string>(at(key)); }
    std::int32_t i32(std::string_view key) const { return std::get<std::int32_t>(at(key)); }
    std::uint32_t u32(std::string_view key) const { return std::get<std::uint32_t>(at(key)); }
    const nlohmann::json& object(std::string_view key) const { return std::get<nlohmann::json>(at(key)); }

private:
    const ArgValue& at(std::string_view key) const { return m_values.find(key)->second; }
    std::map<std::string, ArgValue, std::less<>> m_values;
};

struct CommandContext {
    std::shared_ptr<shell::Window> window; // the calling window
    shell::AppHandle app;
};

enum class Execution { Synchronous, Asynchronous };

// A command's outcome: a JSON value for the page, or its error text.
using CommandResult = shell::Result<nlohmann::json>;

struct CommandEntry {
    std::string_view name;
    std::vector<ArgSpec> params;
    Execution execution;
    std::function<CommandResult(const Args&, const CommandContext&)> run;
};

using CommandTable = std::vector<CommandEntry>;

// Decodes a request's page arguments in table order; the first failure is
// the answer the page gets.
shell::Result<Args> decode_args(const CommandEntry& entry, const nlohmann::json& raw);

// The program's commands.
const CommandTable& command_table();

// Answers the request exactly once from the given table.
void dispatch_command(const CommandTable& table, shell::InvokeRequest request);

// The handler registered with the shell.
void command_dispatcher(shell::InvokeRequest request);

} // namespace lumivora
