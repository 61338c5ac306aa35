/*
 * Turns the JSON text of a script into (path, answers) pairs, hands them to a simulator, and
 * renders a recorded request as one line of JSON. parseScript walks the members of the root object
 * and passes each value down through parseDefaults or parseAnswerList to parseAnswer. The first
 * error ends the parse and travels back up, gaining the answer's number and the path on the way.
 * The ordered JSON type keeps members in the order of the text, so the pairs come out in that
 * order too.
 */
#include "sim/script-file.h"

#include <nlohmann/json.hpp>

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

Result<HeaderList> parseHeaders(const Json& value) {
    HeaderList headers;
    if (value.is_object()) {
        for (const auto& [name, field] : value.items()) {
            if (!field.is_string()) {
                return std::unexpected(errorf("header {} must be text", name));
            }
            headers.emplace_back(name, field.get<std::string>());
        }
        return headers;
    }
    if (!value.is_array()) {
        return std::unexpected(Error("headers must be an object or a list of [name, value]"));
    }
    // A name may repeat here, which the object form cannot express: [["X-A", "1"], ["X-A", "2"]]
    // gives two header fields, in this order.
    for (const Json& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return std::unexpected(Error("each header must be a [name, value] pair of texts"));
        }
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
}

Result<int> parseInteger(const Json& value, std::string_view key) {
    // The JSON type decides, not the value: 200 passes, while 200.0 and "200" are refused.
    if (!value.is_number_integer()) {
        return std::unexpected(errorf("{} must be an integer", key));
    }
    return value.get<int>();
}

Result<bool> parseBoolean(const Json& value, std::string_view key) {
    if (!value.is_boolean()) {
        return std::unexpected(errorf("{} must be true or false", key));
    }
    return value.get<bool>();
}

Result<ScriptedAnswer> parseAnswer(const Json& value) {
    if (!value.is_object()) {
        return std::unexpected(Error("an answer must be an object"));
    }
    ScriptedAnswer answer;
    // A member that is absent leaves the default of ScriptedAnswer, so {} is a valid answer:
    // status 200 with an empty body.
    for (const auto& [key, member] : value.items()) {
        if (key == "status") {
            TRY_ASSIGN(answer.status, parseInteger(member, key));
        } else if (key == "reason") {
            if (!member.is_string()) {
                return std::unexpected(Error("reason must be text"));
            }
            answer.reason = member.get<std::string>();
        } else if (key == "headers") {
            TRY_ASSIGN(answer.headers, parseHeaders(member));
        } else if (key == "body") {
            // A text goes out without its quotes; {"a": 1} becomes {"a":1}, and null becomes the
            // four characters null.
            answer.body = member.is_string() ? member.get<std::string>() : member.dump();
        } else if (key == "gzip") {
            TRY_ASSIGN(answer.gzip, parseBoolean(member, key));
        } else if (key == "delay_ms") {
            TRY_ASSIGN(answer.delayMs, parseInteger(member, key));
        } else if (key == "drop") {
            TRY_ASSIGN(answer.dropConnection, parseBoolean(member, key));
        } else {
            return std::unexpected(errorf("unknown answer member \"{}\"", key));
        }
    }
    return answer;
}

Result<std::vector<ScriptedAnswer>> parseAnswerList(const Json& value) {
    if (!value.is_array()) {
        return std::unexpected(Error("must be a list of answers"));
    }
    std::vector<ScriptedAnswer> answers;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto answer = parseAnswer(value[i]);
        if (!answer) {
            // People count from 1: a bad second answer is reported as answer 2, and parseScript
            // puts the path in front.
            return std::unexpected(wrapf(answer.error(), "answer {}: {}", i + 1, answer.error()));
        }
        answers.push_back(std::move(*answer));
    }
    return answers;
}

Result<std::vector<std::pair<std::string, ScriptedAnswer>>> parseDefaults(const Json& value) {
    if (!value.is_object()) {
        return std::unexpected(Error("\"defaults\" must be an object of path: answer"));
    }
    std::vector<std::pair<std::string, ScriptedAnswer>> defaults;
    for (const auto& [path, member] : value.items()) {
        auto answer = parseAnswer(member);
        if (!answer) {
            return std::unexpected(
                wrapf(answer.error(), "default of {}: {}", path, answer.error()));
        }
        defaults.emplace_back(path, std::move(*answer));
    }
    return defaults;
}

}  // namespace

Result<SimulatorScript> parseScript(std::string_view text) {
    // The last argument turns exceptions off: a syntax error gives a discarded value, which the
    // next line tests.
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::unexpected(Error("a script must be one JSON object"));
    }
    SimulatorScript script;
    for (const auto& [key, member] : root.items()) {
        if (key == "defaults") {
            TRY_ASSIGN(script.defaults, parseDefaults(member));
            continue;
        }
        if (!key.starts_with('/')) {
            return std::unexpected(errorf("unknown member \"{}\": paths begin with a slash", key));
        }
        auto answers = parseAnswerList(member);
        if (!answers) {
            return std::unexpected(wrapf(answers.error(), "{}: {}", key, answers.error()));
        }
        script.scripted.emplace_back(key, std::move(*answers));
    }
    return script;
}

void applyScript(const SimulatorScript& script, MockStorageManager& simulator) {
    for (const auto& [path, answers] : script.scripted) {
        // script() appends to the answers still pending, so applying the same script twice queues
        // them twice, while setDefault() replaces.
        simulator.script(path, answers);
    }
    for (const auto& [path, answer] : script.defaults) {
        simulator.setDefault(path, answer);
    }
}

std::string requestLogLine(const RecordedRequest& request) {
    Json headers = Json::array();
    for (const auto& [name, value] : request.headers) {
        // Pairs in an array keep repeated header names, which an object would merge.
        headers.push_back(Json::array({name, value}));
    }
    // The library reads a list of pairs that each begin with a text as an object, so line is an
    // object with its members in this order.
    const Json line = {{"method", request.method},
                       {"target", request.target},
                       {"headers", std::move(headers)},
                       {"body", request.body}};
    // Indent -1 keeps everything on one line, and line ends inside the body are escaped. The
    // replace handler stops dump from throwing on bytes that are not UTF-8.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace sim
