// What upload admission decides, and what its refusals say, on both of its
// kinds: counted in memory over the embedded store, and asked of a
// PostgreSQL database that several servers share.

#include "file_blobs.hpp"
#include "http_helpers.hpp"
#include "ids.hpp"
#include "server_process.hpp"
#include "sqlite_store.hpp"
#include "upload_admission.hpp"
#ifdef LUMIVORA_SERVER_POSTGRESQL
#include "pg_cluster.hpp"
#include "postgres_store.hpp"
#endif

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace share;
using servertest::TempDir;
using Verdict = UploadDecision::Verdict;

namespace {

// Owners are told apart by these identifiers alone. Tests that need further clients draw random
// ones.
const std::string alice = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string bob = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds a record only, with no bytes behind it. The digests are fillers of the right length and
// do not match any content. Each call draws a new identifier and, by default, the current time, so
// a test that wants a taken identifier has to reuse the same record.
ImageRecord image_of(const std::string& owner, std::int64_t size, std::int64_t created_at = now_seconds())
{
    ImageRecord r;
    r.id = new_random_id();
    r.delete_digest = std::string(64, 'd');
    r.owner_uuid = owner;
    r.size = size;
    r.sha256 = std::string(64, 'a');
    r.width = 1;
    r.height = 1;
    r.created_at = created_at;
    return r;
}

// The rate defaults to 1000 a minute, far above what these tests send, so that only tests which
// name a rate run into it. The daily figures hold per client, the storage figure for all clients
// together.
UploadLimits limits(std::int64_t storage, std::int64_t daily_uploads, std::int64_t daily_bytes, int per_minute = 1000)
{
    return UploadLimits {per_minute, UploadQuota {storage, daily_uploads, daily_bytes}};
}

// One whole upload as the server runs it: admitted, stored, released.
UploadDecision upload(UploadAdmission& admission, const std::string& owner, std::int64_t size,
                      ImageRecord* stored = nullptr)
{
    UploadDecision reserved = admission.reserve(owner, size);
    // A refused reservation holds no room, so there is nothing to release.
    if (!reserved.admitted())
        return reserved;
    const ImageRecord record = image_of(owner, size);
    UploadDecision kept = admission.store(record, std::string(static_cast<std::size_t>(size), 'x'));
    // Every admitted reservation is released once, with the size it was made for. True turns the
    // held room into a stored upload that goes on counting, false gives the room back.
    admission.release(owner, size, kept.admitted());
    // The record is handed out even when store() refused it, so callers check the returned
    // decision first.
    if (stored)
        *stored = record;
    return kept;
}

// The verdict appears as its number in the enumeration. The text is only used in the output of
// failed checks.
std::string text_of(const UploadDecision& d)
{
    return std::to_string(static_cast<int>(d.verdict)) + " \"" + d.message + "\" retry "
           + std::to_string(d.retry_after.count()) + (d.error.empty() ? "" : " error " + d.error);
}

// Two uploads of 100 bytes from alice, then one more of `size` from `next`.
struct AdmissionCase {
    const char* label;
    UploadLimits limits;
    std::string next;
    std::int64_t size;
    Verdict verdict;
    std::string message;
    std::chrono::seconds retry_after;
};

// The same table drives the in-memory and the shared tests, so both kinds must give the same
// verdicts, wording and waiting times.
std::vector<AdmissionCase> quota_cases()
{
    using std::chrono::seconds;
    // Each case starts from 200 bytes and two uploads by alice. A byte bound may be filled but not
    // passed: with 250, another 50 makes 250 and is admitted, another 51 makes 251 and is refused.
    // In the last case all three bounds are used up, and storage is the one reported. Daily
    // refusals ask for a wait of 3600 seconds, a full storage gives 0 because waiting alone frees
    // nothing.
    return {
        {"within every bound", limits(300, 3, 300), alice, 100, Verdict::admitted, "", seconds(0)},
        {"uploads of the day", limits(1000, 2, 1000), alice, 100, Verdict::daily_count,
         "this client has reached its 2 uploads for the day", seconds(3600)},
        {"another client's day is its own", limits(1000, 2, 1000), bob, 100, Verdict::admitted, "", seconds(0)},
        {"bytes of the day", limits(1000, 5, 250), alice, 51, Verdict::daily_bytes,
         "this client has reached its 250 bytes of uploads for the day", seconds(3600)},
        {"bytes of the day, exactly filled", limits(1000, 5, 250), alice, 50, Verdict::admitted, "", seconds(0)},
        {"storage counts every client", limits(250, 5, 1000), bob, 51, Verdict::storage_full,
         "the server's storage is full", seconds(0)},
        {"storage, exactly filled", limits(250, 5, 1000), bob, 50, Verdict::admitted, "", seconds(0)},
        {"a full storage comes before the day", limits(200, 2, 200), alice, 1, Verdict::storage_full,
         "the server's storage is full", seconds(0)},
    };
}

// These checks do not stop the test, so one wrong case shows all its differences and the cases
// after it still run. The label tells which case failed.
void expect_decision(const UploadDecision& d, Verdict verdict, const std::string& message,
                     std::chrono::seconds retry_after, const std::string& label)
{
    EXPECT_EQ(d.verdict, verdict) << label << ": " << text_of(d);
    EXPECT_EQ(d.message, message) << label;
    EXPECT_EQ(d.retry_after, retry_after) << label;
}

// A store of the embedded kind in a scratch folder, as one server runs it.
struct EmbeddedStore {
    // Failures are thrown because the ASSERT macros return from their function, which a
    // constructor does not allow. The test framework reports the exception as a failure of the
    // test.
    EmbeddedStore()
    {
        auto opened = SqliteStore::open(dir.path() / "records.sqlite3");
        if (!opened)
            throw std::runtime_error(opened.error());
        records = std::move(*opened);
        auto folder = FileBlobs::open(dir.path() / "images");
        if (!folder)
            throw std::runtime_error(folder.error());
        blobs = std::move(*folder);
    }
    bool has_file(const std::string& id) const { return std::filesystem::exists(blobs->path_of(id)); }
    // One statement on the records from outside, as an operator's command would.
    void sql(const std::string& statement) const
    {
        // This is a second connection to the same file, so the admission under test learns nothing
        // of the change. The timeout lets the statement wait up to five seconds for a lock held by
        // the store's own connection.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "records.sqlite3").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Declared first and therefore destroyed last: the store and the blobs are gone before their
    // folder is.
    TempDir dir;
    std::unique_ptr<SqliteStore> records;
    std::unique_ptr<FileBlobs> blobs;
};

TEST(InMemoryAdmission, QuotaDecisionsAndWhatTheySay)
{
    for (const AdmissionCase& c : quota_cases()) {
        // Every case needs a store of its own, because the uploads of one case would count in the
        // next.
        EmbeddedStore store;
        auto admission = in_memory_admission(*store.records, *store.blobs, c.limits);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(upload(*admission, alice, 100).admitted()) << c.label << " upload " << i;
        expect_decision(admission->reserve(c.next, c.size), c.verdict, c.message, c.retry_after, c.label);
    }
}

TEST(InMemoryAdmission, FiguresComeFromTheRecordsAndTheDayIsTheLast24Hours)
{
    EmbeddedStore store;
    // Stored before this server started: one image from two days ago, one
    // from an hour ago.
    ASSERT_TRUE(store.records->add_image(image_of(alice, 100, now_seconds() - 2 * 86400)));
    // Both records are in place before the admission is made, so it can know of them only by
    // reading the store. No image bytes exist for them, which shows that sizes are taken from the
    // records.
    ASSERT_TRUE(store.records->add_image(image_of(alice, 100, now_seconds() - 3600)));
    auto day = in_memory_admission(*store.records, *store.blobs, limits(1000, 2, 1000));
    EXPECT_TRUE(day->reserve(alice, 100).admitted()) << "the old image is not of this day";
    // The image from an hour ago and the reservation just made are the two of the day.
    EXPECT_EQ(day->reserve(alice, 100).verdict, Verdict::daily_count) << "the recent one and the reserved one are";
    // Without the old image there would be 100 bytes stored and 100 more would fit into 250. The
    // refusal shows that 200 are counted: age matters for the day, not for the storage.
    auto total = in_memory_admission(*store.records, *store.blobs, limits(250, 5, 1000));
    EXPECT_EQ(total->reserve(bob, 100).verdict, Verdict::storage_full) << "the storage holds the old image too";
}

TEST(InMemoryAdmission, ReservedRoomIsHeldUntilReleased)
{
    EmbeddedStore store;
    auto admission = in_memory_admission(*store.records, *store.blobs, limits(250, 2, 1000));
    // Held bytes go from 100 to 200, and a third 100 would make 300 of 250. After alice's release
    // bob's second reservation brings them back to 200.
    ASSERT_TRUE(admission->reserve(alice, 100).admitted());
    ASSERT_TRUE(admission->reserve(bob, 100).admitted());
    EXPECT_EQ(admission->reserve(bob, 100).verdict, Verdict::storage_full) << "two uploads under way fill it";
    admission->release(alice, 100, false);
    EXPECT_TRUE(admission->reserve(bob, 100).admitted()) << "a failed upload gives its room back";
    EXPECT_EQ(admission->reserve(alice, 51).verdict, Verdict::storage_full);
    // One byte more would still fit the storage, 201 of 250, so the refusal can only come from
    // bob's count.
    EXPECT_EQ(admission->reserve(bob, 1).verdict, Verdict::daily_count) << "bob has two under way";

    admission->release(bob, 100, false);
    // Nothing was passed to store() here. The flag alone makes the upload count as kept, leaving
    // 100 bytes in storage and one upload on bob's day.
    admission->release(bob, 100, true);
    EXPECT_TRUE(admission->reserve(bob, 100).admitted());
    EXPECT_EQ(admission->reserve(bob, 1).verdict, Verdict::daily_count)
        << "a stored upload and one under way make bob's two for the day";
    // 100 stored and 100 reserved leave room for 50, so 51 is one too many.
    EXPECT_EQ(admission->reserve(alice, 51).verdict, Verdict::storage_full) << "the stored one keeps its room";
}

TEST(InMemoryAdmission, DeletionsFreeRoomAtOnceAndRecountReadsTheRecordsAgain)
{
    EmbeddedStore store;
    auto admission = in_memory_admission(*store.records, *store.blobs, limits(200, 10, 1000));
    ImageRecord first, second;
    ASSERT_TRUE(upload(*admission, alice, 100, &first).admitted());
    ASSERT_TRUE(upload(*admission, alice, 100, &second).admitted());
    ASSERT_EQ(admission->reserve(bob, 100).verdict, Verdict::storage_full);

    // Deleted through its link: the server is told.
    ASSERT_TRUE(store.records->remove_image(first.id));
    // Removing the record does not change the counted figure by itself, this call does. It falls
    // from 200 to 100, and bob's 100 fill the storage exactly.
    admission->deleted(100);
    UploadDecision freed = admission->reserve(bob, 100);
    EXPECT_TRUE(freed.admitted()) << text_of(freed);
    admission->release(bob, 100, false);

    // Deleted by an operator's command, elsewhere: counted figures stand
    // until they are read again.
    store.sql("DELETE FROM images WHERE id = '" + second.id + "'");
    // The count returns to 200 while the records hold only 100, since the operator's deletion went
    // unnoticed. The recount brings the figure down to 100, and bob's upload fits again.
    ASSERT_TRUE(upload(*admission, alice, 100).admitted());
    EXPECT_EQ(admission->reserve(bob, 100).verdict, Verdict::storage_full);
    admission->recount();
    EXPECT_TRUE(admission->reserve(bob, 100).admitted());
}

TEST(InMemoryAdmission, NewLimitsApplyFromTheNextUpload)
{
    EmbeddedStore store;
    auto admission = in_memory_admission(*store.records, *store.blobs, limits(1000, 1, 1000, 1));
    ASSERT_TRUE(upload(*admission, alice, 100).admitted());
    // upload() does not go through pace(), so this is alice's first attempt of the minute even
    // though she has stored an image.
    ASSERT_TRUE(admission->pace(alice, "127.0.0.1").admitted());
    EXPECT_EQ(admission->pace(alice, "127.0.0.1").verdict, Verdict::too_fast);
    expect_decision(admission->reserve(alice, 100), Verdict::daily_count,
                    "this client has reached its 1 uploads for the day", std::chrono::seconds(3600), "before");
    // The new limits reach an admission that is already in use. One stored upload leaves room in a
    // day of three, and the refusal a moment ago does not stop the next attempt.
    admission->set_limits(limits(1000, 3, 1000, 2));
    EXPECT_TRUE(admission->pace(alice, "127.0.0.1").admitted());
    EXPECT_TRUE(admission->reserve(alice, 100).admitted());
}

// Uploads per minute: the client's own, and ten times that per address.
void check_rates(UploadAdmission& a, UploadAdmission& b)
{
    // Callers set the rate to 2 a minute. The arguments may be one admission given twice or two
    // servers on one database; alice spends her two attempts through both, one each.
    for (UploadAdmission* admission : {&a, &b})
        ASSERT_TRUE(admission->pace(alice, "127.0.0.1").admitted());
    for (UploadAdmission* admission : {&a, &b}) {
        const UploadDecision refused = admission->pace(alice, "127.0.0.2");
        EXPECT_EQ(refused.verdict, Verdict::too_fast) << "from any address";
        // Attempts are counted over a minute, so the wait is never longer than 60 seconds, and
        // never 0, which would invite an immediate retry.
        EXPECT_GE(refused.retry_after.count(), 1);
        EXPECT_LE(refused.retry_after.count(), 60);
        EXPECT_EQ(refused.message, "too many uploads; try again in " + retry_text(refused.retry_after));
    }
    // Nine more clients at alice's address use up its twenty.
    for (int i = 0; i < 9; ++i) {
        // Nine clients with two attempts each make 18, and alice's two make 20, ten times the rate
        // of 2. Her refused attempts came from another address and take nothing from this one.
        const std::string client = new_random_id();
        ASSERT_TRUE(a.pace(client, "127.0.0.1").admitted()) << i;
        ASSERT_TRUE(b.pace(client, "127.0.0.1").admitted()) << i;
    }
    EXPECT_EQ(a.pace(bob, "127.0.0.1").verdict, Verdict::too_fast) << "the address is spent";
    // Bob has attempts of his own left, so the refusal before was about the address and not about
    // him.
    EXPECT_TRUE(b.pace(bob, "127.0.0.3").admitted()) << "another address is not";
}

TEST(InMemoryAdmission, RatesPerClientAndTenTimesThatPerAddress)
{
    EmbeddedStore store;
    auto admission = in_memory_admission(*store.records, *store.blobs, limits(1000, 10, 1000, 2));
    check_rates(*admission, *admission);
}

TEST(InMemoryAdmission, StoringKeepsTheBytesAndTheRecordOrNeither)
{
    EmbeddedStore store;
    auto admission = in_memory_admission(*store.records, *store.blobs, limits(1000, 10, 1000));
    // The size matches the three bytes stored below. store() is called without a reservation here,
    // to look at it alone.
    const ImageRecord kept = image_of(alice, 3);
    ASSERT_TRUE(admission->store(kept, "png").admitted());
    auto found = store.blobs->get(kept.id);
    // The outer value says whether the read worked, the inner one whether there is such an image.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, "png");
    auto record = store.records->find_image(kept.id);
    ASSERT_TRUE(record && *record);

    // The record cannot be written (its identifier is taken): the bytes go.
    std::filesystem::remove(store.blobs->path_of(kept.id));
    // The file of the first store was removed just before, so a file found afterwards could only
    // have been left by this failed attempt. The message is worded for the client, the cause goes
    // into the error field.
    const UploadDecision unrecorded = admission->store(kept, "png");
    EXPECT_EQ(unrecorded.verdict, Verdict::unavailable);
    EXPECT_EQ(unrecorded.message, "the server cannot store records right now");
    EXPECT_FALSE(unrecorded.error.empty());
    EXPECT_FALSE(store.has_file(kept.id));

    // The bytes cannot be written: no record either.
    ImageRecord blocked = image_of(alice, 3);
    // Files lie in folders named after the first two characters of the identifier. The folder of
    // the kept image exists already, so a plain file could not take its name; the blocked image
    // needs a different prefix.
    while (blocked.id.substr(0, 2) == kept.id.substr(0, 2))
        blocked.id = new_random_id();
    std::ofstream(store.dir.path() / "images" / blocked.id.substr(0, 2)) << "a file where the folder goes";
    const UploadDecision unwritten = admission->store(blocked, "png");
    EXPECT_EQ(unwritten.verdict, Verdict::unavailable);
    EXPECT_EQ(unwritten.message, "the server cannot store images right now");
    EXPECT_FALSE(unwritten.error.empty());
    auto none = store.records->find_image(blocked.id);
    // The lookup itself must succeed, otherwise a failed read would pass for a missing record.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(InMemoryAdmission, UnreadableRecordsAreReportedNotGuessed)
{
    EmbeddedStore store;
    auto admission = in_memory_admission(*store.records, *store.blobs, limits(1000, 10, 1000));
    // The table goes after the admission was made, so reserve() has to meet the failure itself.
    // The limits are wide enough that no quota could explain a refusal.
    store.sql("DROP TABLE images");
    const UploadDecision d = admission->reserve(alice, 100);
    EXPECT_EQ(d.verdict, Verdict::unavailable);
    EXPECT_EQ(d.message, "the server cannot read its records right now");
    // The cause names the table, while the message for the client leaves it out.
    EXPECT_NE(d.error.find("images"), std::string::npos) << d.error;
}

} // namespace

#ifdef LUMIVORA_SERVER_POSTGRESQL

namespace {

using servertest::PgCluster;
using servertest::suite_on_postgres;

// Two servers' stores on one database of the test cluster, with the image
// bytes in the database or in a folder they share.
struct SharedStores {
    explicit SharedStores(bool bytes_in_folder) : database(PgCluster::instance().create_database())
    {
        // Each server gets a store of its own on the same database, so whatever one knows of the
        // other has passed through that database.
        for (auto* store : {&a, &b}) {
            auto opened = PostgresStore::open(PgCluster::instance().url(database), 2);
            if (!opened)
                throw std::runtime_error(opened.error());
            *store = std::move(*opened);
        }
        if (bytes_in_folder) {
            auto opened = FileBlobs::open(folder.path() / "images");
            if (!opened)
                throw std::runtime_error(opened.error());
            folder_blobs = std::move(*opened);
        } else {
            a_blobs = a->blobs();
            b_blobs = b->blobs();
        }
    }
    ~SharedStores()
    {
        // The stores are closed first, because PostgreSQL by default refuses to drop a database
        // that still has sessions.
        a.reset();
        b.reset();
        // An exception leaving a destructor would end the whole test program. A failed drop only
        // leaves the scratch database behind.
        try {
            PgCluster::instance().drop_database(database);
        } catch (const std::exception&) {}
    }
    BlobStore& blobs_of(const std::unique_ptr<PostgresStore>& store)
    {
        // A shared folder serves both servers through one object. Otherwise the pointers are
        // compared to find which server's blobs are wanted, so the argument must be the member a
        // or b itself.
        if (folder_blobs)
            return *folder_blobs;
        return store == a ? *a_blobs : *b_blobs;
    }
    std::unique_ptr<UploadAdmission> admission(const std::unique_ptr<PostgresStore>& store, const UploadLimits& l)
    {
        // The callback keeps a pointer to this object, so the admission must not outlive it. The
        // lock allows log lines to come from several threads.
        return shared_database_admission(*store, blobs_of(store), l, [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log.push_back(line);
        });
    }
    long count(const std::string& table) const
    {
        // The count arrives as text in the first row; at() throws if there is no row.
        return std::stol(PgCluster::instance().query(database, "SELECT count(*) FROM " + table).at(0));
    }
    // The image's bytes, wherever they are kept.
    bool has_bytes(const std::string& id)
    {
        auto found = blobs_of(a).get(id);
        return found && *found;
    }

    std::string database;
    TempDir folder;
    std::unique_ptr<PostgresStore> a, b;
    std::unique_ptr<BlobStore> a_blobs, b_blobs;
    std::unique_ptr<FileBlobs> folder_blobs;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

TEST(SharedAdmission, QuotaDecisionsCountTheUploadsOfEveryServer)
{
    if (!suite_on_postgres())
        GTEST_SKIP() << "needs the records in PostgreSQL: runs in the postgresql. pass";
    for (const AdmissionCase& c : quota_cases()) {
        SharedStores stores(false);
        // Both admissions exist before any upload, so figures read once at the start would miss
        // what the other server stores.
        auto a = stores.admission(stores.a, c.limits);
        auto b = stores.admission(stores.b, c.limits);
        ASSERT_TRUE(upload(*a, alice, 100).admitted()) << c.label;
        ASSERT_TRUE(upload(*b, alice, 100).admitted()) << c.label;
        // The second server decides as if the first had reserved nothing. With 250 bytes for the
        // day and 200 stored, both admit another 50, because a reservation is known only to the
        // server that made it.
        for (UploadAdmission* admission : {a.get(), b.get()})
            expect_decision(admission->reserve(c.next, c.size), c.verdict, c.message, c.retry_after, c.label);
    }
}

TEST(SharedAdmission, TheQuotaIsCheckedAgainWhenTheImageIsRecorded)
{
    if (!suite_on_postgres())
        GTEST_SKIP() << "needs the records in PostgreSQL: runs in the postgresql. pass";
    // Bytes in a folder lie outside any database transaction, so a refused image has to be removed
    // there separately. Both arrangements must end the same way.
    for (bool bytes_in_folder : {false, true}) {
        const std::string label = bytes_in_folder ? "bytes in a shared folder" : "bytes in the database";
        SharedStores stores(bytes_in_folder);
        auto a = stores.admission(stores.a, limits(1000, 1, 1000));
        auto b = stores.admission(stores.b, limits(1000, 1, 1000));
        // Both servers let the one upload of the day start...
        ASSERT_TRUE(a->reserve(alice, 100).admitted()) << label;
        ASSERT_TRUE(b->reserve(alice, 100).admitted()) << label;
        // ...and only the first to record it keeps it.
        const ImageRecord first = image_of(alice, 100), second = image_of(alice, 100);
        ASSERT_TRUE(a->store(first, std::string(100, 'x')).admitted()) << label;
        expect_decision(b->store(second, std::string(100, 'y')), Verdict::daily_count,
                        "this client has reached its 1 uploads for the day", std::chrono::seconds(3600), label);
        EXPECT_TRUE(stores.has_bytes(first.id)) << label;
        EXPECT_FALSE(stores.has_bytes(second.id)) << label << ": the refused image's bytes stay behind";
        EXPECT_EQ(stores.count("images"), 1) << label;
    }
}

TEST(SharedAdmission, RatesCountTheAttemptsOfEveryServer)
{
    if (!suite_on_postgres())
        GTEST_SKIP() << "needs the records in PostgreSQL: runs in the postgresql. pass";
    SharedStores stores(false);
    auto a = stores.admission(stores.a, limits(1000, 10, 1000, 2));
    auto b = stores.admission(stores.b, limits(1000, 10, 1000, 2));
    check_rates(*a, *b);
    // A rate that cannot be counted lets uploads through and writes to the log. An empty log shows
    // that the attempts were really counted.
    EXPECT_TRUE(stores.log.empty()) << (stores.log.empty() ? "" : stores.log.front());
}

TEST(SharedAdmission, AFailingDatabaseIsReportedAndLeavesNoBytes)
{
    if (!suite_on_postgres())
        GTEST_SKIP() << "needs the records in PostgreSQL: runs in the postgresql. pass";
    // The bytes go to a folder here, where a failing database statement does not undo them. Their
    // absence below therefore shows that store() removed them.
    SharedStores stores(true);
    auto a = stores.admission(stores.a, limits(1000, 10, 1000, 5));
    // The images table stays. Losing the running total alone is enough to make both reserving and
    // recording fail.
    PgCluster::instance().query(stores.database, "DROP TABLE stored_total");
    const UploadDecision unread = a->reserve(alice, 100);
    EXPECT_EQ(unread.verdict, Verdict::unavailable);
    EXPECT_EQ(unread.message, "the server cannot read its records right now");
    EXPECT_NE(unread.error.find("stored_total"), std::string::npos) << unread.error;

    const ImageRecord record = image_of(alice, 100);
    const UploadDecision unstored = a->store(record, std::string(100, 'x'));
    EXPECT_EQ(unstored.verdict, Verdict::unavailable);
    EXPECT_EQ(unstored.message, "the server cannot store records right now");
    EXPECT_FALSE(unstored.error.empty());
    EXPECT_FALSE(stores.has_bytes(record.id));

    // A rate that cannot be counted lets the upload through, and says why in the log.
    PgCluster::instance().query(stores.database, "DROP TABLE attempts");
    EXPECT_TRUE(a->pace(alice, "127.0.0.1").admitted());
    ASSERT_FALSE(stores.log.empty());
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // of the line.
    EXPECT_EQ(stores.log.front().rfind("error: ", 0), 0u) << stores.log.front();
}

} // namespace

#endif
