// Accounts: registering, logging in and out with a session cookie, and the
// Google sign-in that this server does not offer.

#include "share_server.hpp"

#include "http_helpers.hpp"
#include "ids.hpp"
#include "pages.hpp"
#include "passwords.hpp"
#include "text.hpp"
#include "lumivora/repeated_members.hpp"

#include <algorithm>
#include <cctype>

namespace share {

namespace {

using json = nlohmann::json;

// Turns JSON credentials into stored accounts and cookie sessions. Registering and logging in
// share the same path: origin check, read_credentials, attempt limits, then the password work and
// the records, so that cheap refusals come before costly hashing. Both count into
// m_address_attempts under the same key, so attempts of either kind from one address add up. The
// records hold a digest of the session token and the browser holds the token itself; logging out
// digests the cookie again to find the session.
constexpr const char* session_cookie = "lumivora_session";
// 2,592,000 seconds. It sets both the expiry stored with the session and the cookie's Max-Age, so
// the two end together.
constexpr std::int64_t session_seconds = 30LL * 24 * 3600;
constexpr std::size_t min_password_bytes = 8;
// Registering refuses longer passwords, so logging in can treat one as wrong without looking the
// user up.
constexpr std::size_t max_password_bytes = 1024;

// As read_credentials returns them, both are non-empty, valid UTF-8. Length and permitted
// characters are still unchecked, and the callers treat those differently: registering explains
// the rule, logging in just fails.
struct Credentials {
    std::string username;
    std::string password;
};

// Registering and logging in both take {"username": text, "password": text}
// as a JSON body within the form limit; on failure the answer is set.
std::optional<Credentials> read_credentials(const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader, const BodyLimits& limits)
{
    std::string body;
    // read_body has set the answer when it fails, so the callers only need to return on an empty
    // result.
    if (!read_body(req, res, reader, limits, ReplyStyle::account, body))
        return std::nullopt;
    if (media_type(req.get_header_value("Content-Type")) != "application/json") {
        reply_account(res, 415, "Send the user name and password as JSON (application/json).");
        return std::nullopt;
    }
    // A member given twice is refused rather than read as its last value:
    // a proxy or a filter in front may have read the first one.
    std::string repeated;
    auto parsed = lumivora::common::parse_refusing_repeats(
        body, [](const std::string&) { return true; }, &repeated);
    // Covers broken JSON, a repeated member and valid JSON of another kind, such as a list. A
    // non-empty `repeated` picks the message that names the member.
    if (!parsed || !parsed->is_object()) {
        reply_account(res, 400,
                      repeated.empty() ? std::string("The request is not a JSON object.")
                                       : "The request gives a member twice: `" + repeated + "`.");
        return std::nullopt;
    }
    const json& value = *parsed;
    auto username = value.find("username");
    auto password = value.find("password");
    // Types are checked before get<std::string>(), which throws on a number or null.
    if (username == value.end() || password == value.end() || !username->is_string() || !password->is_string()) {
        reply_account(res, 400, "Username and password must both be given as text.");
        return std::nullopt;
    }
    Credentials c {username->get<std::string>(), password->get<std::string>()};
    if (c.username.empty() || c.password.empty()) {
        reply_account(res, 400, "Please enter username and password.");
        return std::nullopt;
    }
    if (!utf8_length(c.username) || !utf8_length(c.password)) {
        reply_account(res, 400, "Username and password must be valid UTF-8 text.");
        return std::nullopt;
    }
    return c;
}

// Compares with ASCII ranges, so the locale has no effect and bytes equal characters in a valid
// name. "a.b" passes; "ab" is too short, and a name with an accented letter fails on its first
// non-ASCII byte.
bool valid_username(const std::string& name)
{
    if (name.size() < 3 || name.size() > 32)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
                  || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Creates an account but opens no session: no cookie is set, so the client still has to log in.
void ShareServer::register_user(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader)
{
    if (!origin_allowed(req))
        return reply_account(res, 403, "Requests from this origin are not allowed.");
    auto credentials = read_credentials(req, res, reader, body_limits(m_options.max_form_bytes));
    if (!credentials)
        return;

    // One reading of the clock serves all checks and additions of this request.
    const auto now = AttemptLimiter::Clock::now();
    const std::string address_key = "address:" + limit_key(client_of(req));
    // New accounts are bounded per address and, against many addresses, in
    // total.
    auto wait = std::max({m_address_attempts.wait_for(address_key, now),
                          m_registrations_by_address.wait_for(address_key, now), m_registrations.wait_for("all", now)});
    if (wait.count() > 0) {
        // This is the longest of the three waits: with 0, 40 and 5 the client is told 40, after
        // which none of those three holds it back.
        res.set_header("Retry-After", std::to_string(wait.count()));
        return reply_account(res, 429, "Too many attempts. Try again in " + retry_text(wait) + ".");
    }
    // Counted only once the limits let the request through, so a refused one does not prolong its
    // own wait. Names or passwords rejected below have been counted by then.
    m_address_attempts.add(address_key, now);

    if (!valid_username(credentials->username))
        return reply_account(res, 400, "User names are 3 to 32 letters, digits, dots, hyphens or underscores.");
    if (credentials->password.size() < min_password_bytes)
        return reply_account(res, 400, "Passwords need at least 8 characters.");
    if (credentials->password.size() > max_password_bytes)
        return reply_account(res, 400, "Passwords may have at most 1024 bytes.");

    // Hashing comes after the limits and the length checks, so a request refused there costs no
    // hash.
    auto hash = hash_password(credentials->password);
    if (!hash) {
        log_line("error: " + hash.error());
        return reply_account(res, 503, "The server is busy. Try again later.");
    }
    // add_user itself reports a taken name, so there is no separate lookup that another
    // registration could slip in behind. An error means the store failed, while name_taken is an
    // ordinary result.
    auto added = m_records.add_user(credentials->username, *hash, now_seconds());
    if (!added) {
        log_line("error: " + added.error());
        return reply_account(res, 503, "The server cannot store accounts right now.");
    }
    if (*added == AddUser::name_taken)
        return reply_account(res, 409, "That user name is taken.");
    // Only accounts made count against the registration budgets.
    m_registrations_by_address.add(address_key, now);
    m_registrations.add("all", now);
    reply_json(res, 201, json {{"success", true}, {"username", credentials->username}});
}

// Checks a password and opens a session. Two counters apply: failures for a name from an address,
// which a success clears, and attempts from the address under any name, which it does not.
void ShareServer::login(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
{
    if (!origin_allowed(req))
        return reply_account(res, 403, "Requests from this origin are not allowed.");
    auto credentials = read_credentials(req, res, reader, body_limits(m_options.max_form_bytes));
    if (!credentials)
        return;

    const auto now = AttemptLimiter::Clock::now();
    const std::string address = client_of(req);
    // Failures count per user name and address together: a stranger's wrong
    // passwords never lock the owner out from where the owner is.
    std::string user_key = "user:" + credentials->username;
    // "Alice" and "ALICE" share one counter, so changing case gains no further guesses. The cast
    // is needed because std::tolower is undefined for negative char values, which UTF-8 bytes can
    // be. The address is appended afterwards and keeps its case.
    for (char& c : user_key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    user_key += " from " + limit_key(address);
    const std::string address_key = "address:" + limit_key(address);
    auto wait = std::max(m_user_failures.wait_for(user_key, now), m_address_attempts.wait_for(address_key, now));
    if (wait.count() > 0) {
        res.set_header("Retry-After", std::to_string(wait.count()));
        return reply_account(res, 429, "Too many login attempts. Try again in " + retry_text(wait) + ".");
    }
    m_address_attempts.add(address_key, now);

    // Unknown name, impossible name, overlong password and wrong password all get this one answer,
    // so it does not tell which names exist.
    const std::string wrong = "Wrong user name or password.";
    std::optional<UserRecord> user;
    // A name or password that could not have been registered skips the lookup and leaves `user`
    // empty, which leads to the same refusal as an unknown name.
    if (valid_username(credentials->username) && credentials->password.size() <= max_password_bytes) {
        auto found = m_records.find_user(credentials->username);
        if (!found) {
            log_line("error: " + found.error());
            return reply_account(res, 503, "The server cannot read accounts right now.");
        }
        user = std::move(*found);
    }
    bool good = false;
    if (user) {
        good = verify_password(user->password_hash, credentials->password);
    } else {
        // Does password work for a missing user too, so that a quick refusal does not give the
        // name away. The cut to 1024 bytes bounds that work.
        waste_a_verification(credentials->password.substr(0, max_password_bytes));
    }
    if (!good) {
        m_user_failures.add(user_key, now);
        return reply_account(res, 401, wrong);
    }
    m_user_failures.clear(user_key);

    // Gives the 64 hexadecimal digits that logout expects of a cookie.
    const std::string token = random_hex(32);
    const std::int64_t at = now_seconds();
    // Stored before the cookie is sent, so the client gets no token whose session could not be
    // saved.
    if (auto status = m_records.add_session({secret_digest(token), user->id, at, at + session_seconds}); !status) {
        log_line("error: " + status.error());
        return reply_account(res, 503, "The server cannot store sessions right now.");
    }
    std::string cookie = std::string(session_cookie) + "=" + token
                         + "; Path=/; Max-Age=" + std::to_string(session_seconds) + "; HttpOnly; SameSite=Strict";
    if (live().public_url.rfind("https://", 0) == 0)
        cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    reply_json(res, 200, json {{"success", true}, {"username", user->username}});
}

// Succeeds without a session too: a missing, malformed or already removed token still gets the
// cookie cleared and a 200.
void ShareServer::logout(const httplib::Request& req, httplib::Response& res)
{
    if (req.method == "POST" && !origin_allowed(req))
        return reply_account(res, 403, "Requests from this origin are not allowed.");
    std::string token = cookie_value(req, session_cookie);
    // Only text shaped like a token from login is digested and looked up.
    if (token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos) {
        if (auto status = m_records.remove_session(secret_digest(token)); !status) {
            log_line("error: " + status.error());
            // The cookie is left in place here, so the client can try again with the same token.
            return reply_account(res, 503, "The server cannot change sessions right now.");
        }
    }
    // Name and Path must match those set by login, or the browser would keep the old cookie;
    // Max-Age=0 makes it drop it.
    res.set_header("Set-Cookie", std::string(session_cookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    reply_json(res, 200, json {{"success", true}});
}

void ShareServer::google(const httplib::Request&, httplib::Response& res)
{
    reply_page(res, 501,
               notice_page("Google sign-in is not available",
                           "Google sign-in is not configured on this server. Sign in with your Lumivista user name "
                           "and password instead."));
}

} // namespace share
