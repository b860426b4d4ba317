/*
 * Gives a test process one PostgreSQL cluster and databases of its own in it. The first call of
 * instance() picks the cluster and reads its socket folder, from which url() builds connection
 * URIs. query() opens a connection per database when first needed and keeps it in a map behind a
 * mutex; create_database() and drop_database() send their statements through query() on the
 * database postgres. At exit the kept connections are closed before a cluster started here is
 * stopped.
 */
#include "pg_cluster.hpp"

#include "server_process.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace servertest {

namespace {

// A missing or empty file gives an empty string, which the constructor takes as "no cluster is
// running there".
std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

int run_script(const std::string& action, const std::string& state)
{
    const std::string command = std::string("sh '") + LUMIVORA_PG_CLUSTER_SCRIPT + "' " + action + " '" + state + "'";
    return std::system(command.c_str());
}

} // namespace

bool suite_on_postgres()
{
    const char* store = std::getenv("LUMIVORA_TEST_STORE");
    return store && std::string(store) == "postgresql";
}

PgCluster& PgCluster::instance()
{
    static PgCluster cluster;
    return cluster;
}

PgCluster::PgCluster()
{
    // The cluster of the CTest run (its setup test, server_postgresql_start,
    // started it), one named in the environment, or one of this process's own.
    const char* given = std::getenv("LUMIVORA_TEST_PG");
    std::string fixture;
#ifdef LUMIVORA_PG_FIXTURE_STATE
    fixture = LUMIVORA_PG_FIXTURE_STATE;
#endif
    if (given && *given) {
        m_state = given;
    } else if (!fixture.empty() && !read_line(fixture + "/socket_dir").empty()) {
        m_state = fixture;
    } else {
        // A writable array, because mkdtemp puts the chosen name in place of the X's.
        char pattern[] = "/tmp/lumivora-pg-state.XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        m_state = pattern;
        m_owned = true;
        if (run_script("start", m_state) != 0)
            throw std::runtime_error("the PostgreSQL test cluster did not start (see the lines above)");
    }
    m_socket_dir = read_line(m_state + "/socket_dir");
    if (m_socket_dir.empty())
        throw std::runtime_error("no PostgreSQL test cluster is running in " + m_state
                                 + " (its setup test, server_postgresql_start, failed or did not run)");
}

PgCluster::~PgCluster()
{
    for (auto& [name, conn] : m_connections)
        PQfinish(conn);
    // A cluster from the environment or the CTest run may still serve other processes, so it is
    // left running.
    if (!m_owned)
        return;
    run_script("stop", m_state);
    ::rmdir(m_state.c_str());
}

std::string PgCluster::url(const std::string& database) const
{
    return "postgresql:///" + database + "?host=" + m_socket_dir + "&user=lumivora";
}

std::vector<std::string> PgCluster::query(const std::string& database, const std::string& sql,
                                          const std::vector<std::string>& params) const
{
    // Held for the whole call: two threads must not use one PGconn at once, and conn is a
    // reference into the map.
    std::lock_guard lock(m_mutex);
    PGconn*& conn = m_connections[database];
    if (conn && PQstatus(conn) != CONNECTION_OK) {
        PQfinish(conn);
        conn = nullptr;
    }
    if (!conn) {
        conn = PQconnectdb(url(database).c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            // The message belongs to the connection, so it is copied before PQfinish frees it.
            std::string reason = PQerrorMessage(conn);
            PQfinish(conn);
            conn = nullptr;
            throw std::runtime_error("cannot connect to the test cluster: " + reason);
        }
    }
    // These pointers borrow from params, which outlives the call. Types are left to the server to
    // infer, and values travel as text both ways.
    std::vector<const char*> values;
    for (const std::string& p : params)
        values.push_back(p.c_str());
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(
        PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
        PQclear);
    auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    // A command without rows gives an empty list; an SQL NULL comes back as an empty string.
    std::vector<std::string> rows;
    for (int i = 0; i < PQntuples(result.get()); ++i)
        rows.push_back(PQgetvalue(result.get(), i, 0));
    return rows;
}

std::string PgCluster::create_database()
{
    static std::atomic<unsigned> serial {0};
    std::random_device random;
    std::ostringstream name;
    // Process 4242 drawing 0xbeef on its first call gets t4242_0_beef. Lower-case hex matters:
    // PostgreSQL folds unquoted names to lower case, while url() passes the name as it is.
    name << "t" << ::getpid() << "_" << serial++ << "_" << std::hex << random();
    // Names cannot be parameters; this one is made of letters, digits and _.
    query("postgres", "CREATE DATABASE " + name.str());
    return name.str();
}

void PgCluster::drop_database(const std::string& name)
{
    {
        // The block releases the mutex before query() takes it again; it is not recursive, so
        // holding on would deadlock.
        std::lock_guard lock(m_mutex);
        auto it = m_connections.find(name);
        if (it != m_connections.end()) {
            PQfinish(it->second);
            m_connections.erase(it);
        }
    }
    query("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

} // namespace servertest
