#pragma once
// The PostgreSQL server that tests and benchmarks run the server against:
// the one named by LUMIVORA_TEST_PG (the folder pg_cluster.sh was started
// with), else the one the CTest run started, else one started by this
// process and stopped when it exits.

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;

namespace servertest {

class PgCluster {
public:
    // Throws with the reason when no cluster can be started or reached.
    static PgCluster& instance();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // The connection URI of one database, as the server's --database takes it.
    std::string url(const std::string& database) const;
    // A new empty database with a name of its own.
    std::string create_database();
    void drop_database(const std::string& name);
    // Runs one statement with $1... parameters; returns the first column of
    // every row. Throws on failure.
    std::vector<std::string> query(const std::string& database, const std::string& sql,
                                   const std::vector<std::string>& params = {}) const;

private:
    PgCluster();
    std::string m_state;  // the folder pg_cluster.sh keeps its state in
    bool m_owned = false; // started here, so stopped here
    std::string m_socket_dir;
    // One connection per database, kept: a new one costs a server process.
    mutable std::mutex m_mutex;
    mutable std::map<std::string, pg_conn*> m_connections;
};

// True when this run of the endpoint suite is against PostgreSQL
// (LUMIVORA_TEST_STORE=postgresql) rather than the embedded SQLite store.
bool suite_on_postgres();

} // namespace servertest
