// The backend the app talks to: connecting, uploading, the image links and
// their delete links, and suggestions sent from the app's contact form.

#include "share_server.hpp"

#include "disk_room.hpp"
#include "http_helpers.hpp"
#include "ids.hpp"
#include "maintenance.hpp"
#include "multipart.hpp"
#include "pages.hpp"
#include "png_check.hpp"
#include "text.hpp"
#include "upload_admission.hpp"

#include <algorithm>

namespace share {

namespace {

using json = nlohmann::json;

// Serves the life of a screenshot: a client connects, uploads a PNG, and gets one link to show it
// and another to delete it. Each handler checks the request first and touches the records and
// image bytes last, answering at the first failure. Uploads pass through m_admission, which paces
// them, reserves quota and stores them, and through m_disk, which guards free space; refuse_upload
// turns their refusals into answers. Delete keys and connection tokens are kept only as digests,
// so their clear text leaves in the answer that creates them. Suggestions take a separate path,
// from form fields to a record.
DiskReserve disk_reserve_of(const Options& options)
{
    return DiskReserve {options.disk_reserve_bytes, options.disk_reserve_percent};
}

// The delete key of an upload sent with an idempotency key, made again from
// that key and the image's identifier whenever the request is repeated, so
// that the repeat can be answered with the same delete link although only
// the key's digest is stored. The records alone give neither.
std::string upload_delete_key(std::string_view key, std::string_view id)
{
    // The newline keeps key and id apart: is_upload_key admits only letters, digits, '-' and '_',
    // so no two pairs give the same text.
    std::string material = "lumivora delete key\n";
    material.append(key);
    material += '\n';
    material.append(id);
    // Two hexadecimal digits per byte give the length of a random id, so delete_image can check
    // both kinds of delete key with is_random_id.
    return secret_digest(material).substr(0, 2 * random_id_bytes);
}

// Takes the delete key separately because the record holds only its digest. For id X and key K the
// links end in /i/X, /i/X.png and /d/X/K.
json upload_answer(const std::string& public_url, const ImageRecord& record, const std::string& delete_key)
{
    const std::string url = public_url + "/i/" + record.id;
    return json {{"url", url},
                 {"image_url", url + ".png"},
                 {"delete_url", public_url + "/d/" + record.id + "/" + delete_key},
                 {"id", record.id},
                 {"width", record.width},
                 {"height", record.height},
                 {"size", record.size}};
}

} // namespace

// Records the client identifier, which upload later requires. Both headers are checked before the
// records are touched.
void ShareServer::connect(const httplib::Request& req, httplib::Response& res)
{
    auto uuid = single_header(req, "AUTH_UUID");
    if (!uuid || !is_client_uuid(*uuid))
        return reply_error(res, 400,
                           "AUTH_UUID must be the client identifier: 36 lower-case hexadecimal digits and hyphens");
    auto version = single_header(req, "VERSION_KEY");
    if (!version || !is_version_key(*version))
        return reply_error(res, 400, "VERSION_KEY is missing or malformed");
    if (live().options.invite_only) {
        auto allowed = m_records.client_allowed(*uuid);
        // Two levels of result: an error means the records could not be read and gives 503, while
        // a readable "no" gives 403.
        if (!allowed) {
            log_line("error: " + allowed.error());
            return reply_error(res, 503, "the server cannot read its records right now");
        }
        if (!*allowed)
            return reply_error(res, 403, "this server only accepts clients that its operator has allowed");
    }

    std::string token = random_hex(16);
    // Stored before it is answered, so the client gets no token that the records do not know. Only
    // the digest is kept.
    if (auto status = m_records.record_connect({*uuid, *version, secret_digest(token), now_seconds()}); !status) {
        log_line("error: " + status.error());
        return reply_error(res, 503, "the server cannot store records right now");
    }
    reply_json(res, 200, json {{"token_id", token}});
}

// Runs from cheap checks to costly ones: headers, client, repeated request, pace and disk before
// the form is parsed, then fields, PNG, quota and space before the image is stored. Most early
// refusals first drain the body, so that the client can read the answer.
void ShareServer::upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
{
    // The form's boundaries and part headers need room beside the image, so the body may be larger
    // than the image limit.
    const std::size_t limit = m_options.max_image_bytes + upload_overhead;
    if (!origin_allowed(req)) {
        drain(req, res, reader, limit);
        return reply_error(res, 403, "uploads from this origin are not allowed");
    }
    if (!multipart_boundary(req.get_header_value("Content-Type"))) {
        drain(req, res, reader, limit);
        return reply_error(res, 415, "the upload must be multipart/form-data with a boundary");
    }
    // Answers by itself when the declared length is too large, hence the bare return.
    if (!declared_length_fits(req, res, limit, ReplyStyle::plain))
        return;
    // Who may upload is settled before the body is read: only an identifier
    // that has connected (and, by invitation, was allowed), at a bounded rate.
    auto uuid = single_header(req, "AUTH_UUID");
    if (!uuid || !is_client_uuid(*uuid)) {
        // For a client not yet accepted, the drain gets the small form limit and not the full
        // image limit.
        drain(req, res, reader, m_options.max_form_bytes);
        return reply_error(res, 400,
                           "AUTH_UUID must be the client identifier: 36 lower-case hexadecimal digits and hyphens");
    }
    auto known = m_records.client_known(*uuid);
    // By invitation, the second answer replaces the first, so a client whose permission was
    // withdrawn cannot upload although it once connected. It is asked only if the first lookup
    // worked and said yes.
    if (known && *known && live().options.invite_only)
        known = m_records.client_allowed(*uuid);
    if (!known) {
        log_line("error: " + known.error());
        return reply_error(res, 503, "the server cannot read its records right now");
    }
    if (!*known) {
        drain(req, res, reader, m_options.max_form_bytes);
        return reply_error(res, 403, "this client has not connected to the server; connect first");
    }
    // A repeated request (the answer to the first was lost) gets the first
    // one's answer, before any limit counts it: the image is stored already.
    std::string upload_key;
    // The header is optional; without it upload_key stays empty and the repeat handling below is
    // skipped.
    if (req.has_header("Idempotency-Key")) {
        auto key = single_header(req, "Idempotency-Key");
        if (!key || !is_upload_key(*key)) {
            drain(req, res, reader, m_options.max_form_bytes);
            return reply_error(res, 400, "Idempotency-Key must be one value of 16 to 64 letters, digits, '-' or '_'");
        }
        upload_key = *key;
    }
    // Answers from an earlier record. The delete key is derived again from the key and that
    // record's id, and its digest must match the stored one before a link is handed out. The
    // status is 200, not 201, as nothing new is stored.
    auto answer_again = [&](const ImageRecord& earlier) {
        const std::string delete_key = upload_delete_key(upload_key, earlier.id);
        if (!same_secret(secret_digest(delete_key), earlier.delete_digest))
            return reply_error(res, 409, "this Idempotency-Key belongs to another upload");
        res.set_header("Location", live().public_url + "/i/" + earlier.id);
        reply_json(res, 200, upload_answer(live().public_url, earlier, delete_key));
    };
    if (!upload_key.empty()) {
        // The lookup includes the client's identifier, so two clients may use the same key without
        // meeting each other's uploads.
        auto earlier = m_records.find_upload(*uuid, secret_digest(upload_key));
        if (!earlier) {
            log_line("error: " + earlier.error());
            return reply_error(res, 503, "the server cannot read its records right now");
        }
        if (*earlier) {
            // The same request again, or a key used for another picture:
            // only the first gets the first answer.
            std::vector<FormPart> parts;
            // The form must be read in full here, since only the image bytes can show whether this
            // is the same upload.
            if (!read_form(req, res, reader, body_limits(limit), 4, parts))
                return;
            auto image = std::find_if(parts.begin(), parts.end(), [](const FormPart& p) { return p.name == "image"; });
            // The stored hash stands for the earlier image, so its bytes need not be loaded.
            if (image == parts.end() || sha256_hex(image->data) != (*earlier)->sha256)
                return reply_error(res, 422, "this Idempotency-Key was used for another image");
            return answer_again(**earlier);
        }
    }
    // Asked after the repeat check and before the form is parsed, so a client over its rate causes
    // no parsing or PNG decoding.
    if (auto paced = m_admission->pace(*uuid, client_of(req)); !paced.admitted()) {
        drain(req, res, reader, m_options.max_form_bytes);
        return refuse_upload(res, paced);
    }
    // A disk already inside its reserve takes no image at all: the body is
    // dropped unparsed, but read whole, so that the client gets the answer
    // rather than a reset connection.
    if (auto room = m_disk->hold(0, disk_reserve_of(live().options)); !room) {
        drain(req, res, reader, limit);
        return refuse_upload(res, failed_to_store("the server cannot store images right now", room.error()));
    }

    std::vector<FormPart> parts;
    if (!read_form(req, res, reader, body_limits(limit), 4, parts))
        return;

    // Both point into `parts`, which must not change while they are in use.
    const FormPart* image = nullptr;
    const FormPart* user = nullptr;
    for (const FormPart& part : parts) {
        // Picks the pointer a part belongs to. The first "image" part fills it; a second finds it
        // already set and is refused. Any other name gives null and ends the upload.
        const FormPart** slot = part.name == "image" ? &image : part.name == "userId" ? &user : nullptr;
        if (!slot)
            return reply_error(res, 400, "unexpected form field \"" + part.name + "\"");
        if (*slot)
            return reply_error(res, 400, "the form field \"" + part.name + "\" appears twice");
        *slot = &part;
    }
    if (!image)
        return reply_error(res, 400, "the form field \"image\" is missing");
    if (!user)
        return reply_error(res, 400, "the form field \"userId\" is missing");
    if (image->file_name.empty())
        return reply_error(res, 400, "the form field \"image\" must be a file");
    if (!user->file_name.empty())
        return reply_error(res, 400, "the form field \"userId\" must be a plain field");
    if (!is_client_uuid(user->data))
        return reply_error(res, 400, "userId is not a well-formed client identifier");
    // The form must name the client whose identifier was checked above, because the image is
    // recorded under the header's value.
    if (user->data != *uuid)
        return reply_error(res, 400, "userId and AUTH_UUID name different clients");
    // A part without a content type is let through; check_png decides from the bytes in either
    // case.
    if (!image->content_type.empty() && media_type(image->content_type) != "image/png")
        return reply_error(res, 415, "the image must be image/png");
    // Needed besides the body limit: an image one byte over its maximum can still fit in a body
    // that has upload_overhead to spare.
    if (image->data.size() > m_options.max_image_bytes)
        return reply_error(res, 413, "the image exceeds " + std::to_string(m_options.max_image_bytes) + " bytes");
    PngLimits png_limits;
    png_limits.max_side = live().options.max_png_side;
    png_limits.max_decoded_bytes = live().options.max_decoded_bytes;
    // Runs before any quota is reserved, so an invalid file takes none. The width and height it
    // returns go into the record.
    auto png = check_png(image->data, png_limits);
    if (!png)
        return reply_error(res, 415, "the image is not a valid PNG file: " + png.error());

    const auto size = static_cast<std::int64_t>(image->data.size());
    // From here on the quota is held for this upload, and Reservation gives it back or settles it
    // on every way out.
    if (auto reserved = m_admission->reserve(*uuid, size); !reserved.admitted())
        return refuse_upload(res, reserved);
    // Its destructor runs on each return below and reports whether the image was stored. `stored`
    // starts false, so an early return or an exception releases the reservation as unused.
    struct Reservation {
        UploadAdmission& admission;
        std::string uuid;
        std::int64_t size;
        bool stored = false;
        ~Reservation() { admission.release(uuid, size, stored); }
    } reservation {*m_admission, *uuid, size};
    // Checked before the bytes are written; an image that still meets a full
    // disk while written is refused the same way.
    auto room = m_disk->hold(static_cast<std::uint64_t>(size), disk_reserve_of(live().options));
    // `room` stays alive until upload returns, past the write in store, unlike the passing check
    // with 0 bytes above.
    if (!room)
        return refuse_upload(res, failed_to_store("the server cannot store images right now", room.error()));

    ImageRecord record;
    record.id = new_random_id();
    // The id must be set first, because a derived delete key depends on it. Without an upload key
    // the delete key is random and cannot be made again.
    const std::string delete_key = upload_key.empty() ? new_random_id() : upload_delete_key(upload_key, record.id);
    // Left unset for uploads without a key, so that they do not appear as repeats of one another.
    if (!upload_key.empty())
        record.upload_key = secret_digest(upload_key);
    record.delete_digest = secret_digest(delete_key);
    record.owner_uuid = *uuid;
    record.size = static_cast<std::int64_t>(image->data.size());
    record.sha256 = sha256_hex(image->data);
    record.width = png->width;
    record.height = png->height;
    record.created_at = now_seconds();

    if (auto stored = m_admission->store(record, image->data); !stored.admitted()) {
        // The same key sent twice at once: the one stored first answers both.
        if (!upload_key.empty()) {
            // Both requests can pass the earlier lookup before either has stored. The later one
            // fails in store, finds the winner's record here and answers with that record's id,
            // not its own; its reservation is released as unused.
            auto earlier = m_records.find_upload(*uuid, record.upload_key);
            if (earlier && *earlier)
                return answer_again(**earlier);
        }
        return refuse_upload(res, stored);
    }
    // Must be set before the function returns, as the destructor of `reservation` reads it.
    reservation.stored = true;
    res.set_header("Location", live().public_url + "/i/" + record.id);
    reply_json(res, 201, upload_answer(live().public_url, record, delete_key));
}

// The one place where a verdict becomes a status: limits that pass with time give a retry time, a
// lack of space gives 507 and a failing store 503. The message goes to the client, while
// decision.error goes only to the log.
void ShareServer::refuse_upload(httplib::Response& res, const UploadDecision& decision)
{
    using Verdict = UploadDecision::Verdict;
    switch (decision.verdict) {
    case Verdict::admitted:
        // Writes nothing: callers come here only after a refusal.
        return;
    case Verdict::too_fast:
    case Verdict::daily_count:
    case Verdict::daily_bytes:
        return too_many(res, decision.retry_after, decision.message);
    case Verdict::storage_full:
        return reply_error(res, 507, decision.message);
    case Verdict::no_room:
        log_line("error: " + decision.error);
        return reply_error(res, 507, decision.message);
    case Verdict::unavailable:
        log_line("error: " + decision.error);
        return reply_error(res, 503, decision.message);
    }
}

// One route serves two things: "X" gives the HTML page about image X, and "X.png" gives its bytes.
void ShareServer::show_image(const httplib::Request& req, httplib::Response& res)
{
    std::string name = req.matches[1];
    // The length test keeps size() - 4 from wrapping round for short names. A bare ".png" is not
    // longer than 4, so it is taken as an id and then refused as malformed.
    bool raw = name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
    std::string id = raw ? name.substr(0, name.size() - 4) : name;
    // Beyond this point the id is well formed, which matters because it goes into links, a header
    // and the log.
    if (!is_random_id(id))
        return reply_text(res, 400, "Bad request: malformed image identifier.");

    auto record = m_records.find_image(id);
    if (!record) {
        log_line("error: " + record.error());
        return reply_text(res, 503, "The server cannot read its records right now.");
    }
    if (!*record)
        return reply_page(res, 404, notice_page("Not found", "There is no screenshot at this address."));

    // The page is made from the record alone, so the image bytes are not loaded for it.
    if (!raw) {
        // The size is the one read from the file's header when it was
        // accepted, after the whole image had decoded to it.
        const std::string page_url = live().public_url + "/i/" + id;
        return reply_page(
            res, 200,
            image_page(id + ".png", page_url, page_url + ".png", (*record)->width, (*record)->height, (*record)->size),
            "private, max-age=60");
    }
    // The tag is the hash of the content in the quotes that HTTP requires, so it changes exactly
    // when the bytes would.
    const std::string etag = "\"" + (*record)->sha256 + "\"";
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", "private, max-age=86400");
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set_header("Content-Disposition", "inline; filename=\"lumivista-" + id + ".png\"");
    // Answered before the bytes are fetched, which spares the store. The comparison is with the
    // whole header value, so only this single tag matches and anything else gets the full image.
    if (req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
    }
    auto bytes = m_blobs.get(id);
    if (!bytes) {
        log_line("error: " + bytes.error());
        return reply_text(res, 503, "The server cannot read its images right now.");
    }
    // The record exists but its bytes do not: the visitor sees an ordinary "not found", and the
    // log tells the operator.
    if (!*bytes) {
        log_line("error: the file of image " + id + " is missing");
        return reply_page(res, 404, notice_page("Not found", "There is no screenshot at this address."));
    }
    res.status = 200;
    res.set_content(std::move(**bytes), "image/png");
}

// GET only shows a confirmation page, so opening or previewing the link deletes nothing. Other
// methods delete; DELETE gets short replies for programs on success, refused origin and unknown
// image, where the rest get pages.
void ShareServer::delete_image(const httplib::Request& req, httplib::Response& res)
{
    std::string rest = req.matches[1];
    auto slash = rest.find('/');
    // "X/K" splits into id X and key K. Without a slash, find gives npos, so the whole text
    // becomes the id and the empty key is refused below.
    std::string id = rest.substr(0, slash);
    std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (!is_random_id(id) || !is_random_id(key))
        return reply_text(res, 400, "Bad request: malformed delete link.");
    // Deleting changes state like every other POST: another site's page may
    // not do it, even with the link. The app sends no Origin; the
    // confirmation page's form sends the server's own.
    if (req.method != "GET" && !origin_allowed(req)) {
        if (req.method == "DELETE")
            return reply_error(res, 403, "deletes from this origin are not allowed");
        return reply_page(res, 403,
                          notice_page("Refused", "Screenshots can only be deleted from this server's own page."));
    }

    auto record = m_records.find_image(id);
    if (!record) {
        log_line("error: " + record.error());
        return reply_text(res, 503, "The server cannot read its records right now.");
    }
    // A wrong key looks exactly like a missing image.
    if (!*record || !same_secret(secret_digest(key), (*record)->delete_digest)) {
        if (req.method == "DELETE")
            return reply_error(res, 404, "no such image");
        return reply_page(res, 404, notice_page("Not found", "There is no screenshot at this address."));
    }
    if (req.method == "GET") {
        // The relative link starts from /d/X/K: two steps up lead to the root, giving /i/X.png. It
        // therefore also holds when the server is reached under another host name.
        reply_page(res, 200, delete_page(key, "../../i/" + id + ".png"));
        // Under "no-referrer" a browser sends "Origin: null" with the form,
        // which the origin check refuses; "same-origin" sends the page's own
        // origin to this server alone, so the delete key still reaches no one else.
        res.headers.erase("Referrer-Policy");
        // set_header adds a value and does not replace one, so without the erase above the answer
        // would carry two policies.
        res.set_header("Referrer-Policy", "same-origin");
        return;
    }

    // The record goes first, so the link is dead even if removing the bytes then fails; that
    // failure is logged and the answer is still a success.
    auto removed = remove_image_record(m_records, m_blobs, id);
    if (!removed) {
        log_line("error: " + removed.error());
        return reply_text(res, 503, "The server cannot change its records right now.");
    }
    if (auto status = m_blobs.remove(id); !status)
        log_line("error: " + status.error());
    // False when the record was already gone, for instance through a second request at the same
    // moment, so the size is subtracted only once.
    if (*removed)
        m_admission->deleted((*record)->size);
    if (req.method == "DELETE") {
        res.status = 204;
        return;
    }
    reply_page(res, 200, notice_page("Deleted", "The screenshot was deleted; its link no longer works."));
}

// Collects the form into a table of four fields, checks them against their own limits and stores
// one suggestion. Each field must appear exactly once, in any order.
void ShareServer::submit_contact(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader)
{
    if (!origin_allowed(req)) {
        drain(req, res, reader, m_options.max_form_bytes);
        return reply_error(res, 403, "suggestions from this origin are not allowed");
    }
    if (!multipart_boundary(req.get_header_value("Content-Type"))) {
        drain(req, res, reader, m_options.max_form_bytes);
        return reply_error(res, 415, "send the suggestion as multipart/form-data");
    }
    std::vector<FormPart> parts;
    if (!read_form(req, res, reader, body_limits(m_options.max_form_bytes), 8, parts))
        return;

    // One row of rules plus the value received. `seen` tells a missing field from one that was
    // sent empty, so that each gets its own message.
    struct Field {
        const char* name;
        std::size_t max_chars;
        bool multi_line;
        std::string value;
        bool seen = false;
    };
    // The positions matter: the e-mail check and the Suggestion below pick fields by index, so a
    // new row belongs at the end.
    Field fields[] = {{"name", 100, false, {}},
                      {"email", 254, false, {}},
                      {"subject", 200, false, {}},
                      {"message", 5000, true, {}}};
    // Only names, repeats and file parts are judged here; contents wait until all parts are
    // placed.
    for (const FormPart& part : parts) {
        Field* field = nullptr;
        for (Field& f : fields)
            if (part.name == f.name)
                field = &f;
        if (!field)
            return reply_error(res, 400, "unexpected form field \"" + part.name + "\"");
        if (field->seen)
            return reply_error(res, 400, "the form field \"" + part.name + "\" appears twice");
        if (!part.file_name.empty())
            return reply_error(res, 400, "the form field \"" + part.name + "\" must be text");
        field->seen = true;
        field->value = part.data;
    }
    // Goes in table order and stops at the first fault, so the sender is told of one problem at a
    // time.
    for (Field& f : fields) {
        if (!f.seen)
            return reply_error(res, 400, std::string("the form field \"") + f.name + "\" is missing");
        // Limits count characters, not bytes: a name of 100 two-byte letters takes 200 bytes and
        // still fits its limit of 100.
        auto length = utf8_length(f.value);
        if (!length)
            return reply_error(res, 400, std::string("the field \"") + f.name + "\" is not UTF-8 text");
        // Also true for an empty value, and for one made up only of spaces, tabs and line breaks.
        if (f.value.find_first_not_of(" \t\r\n") == std::string::npos)
            return reply_error(res, 400, std::string("the field \"") + f.name + "\" is empty");
        if (*length > f.max_chars)
            return reply_error(res, 413,
                               std::string("the field \"") + f.name + "\" is longer than " + std::to_string(f.max_chars)
                                   + " characters");
        if (has_control_characters(f.value, f.multi_line))
            return reply_error(res, 400, std::string("the field \"") + f.name + "\" holds control characters");
    }
    if (!looks_like_email(fields[1].value))
        return reply_error(res, 400, "the e-mail address is malformed");

    // The id starts as 0; the one sent back to the client is what add_suggestion returns.
    Suggestion s {0, fields[0].value, fields[1].value, fields[2].value, fields[3].value, now_seconds()};
    auto id = m_records.add_suggestion(s);
    if (!id) {
        log_line("error: " + id.error());
        return reply_error(res, 503, "the server cannot store suggestions right now");
    }
    reply_json(res, 201, json {{"success", true}, {"id", *id}});
}

} // namespace share
