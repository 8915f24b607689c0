// What the PostgreSQL store adds to the contract every store keeps
// (store_test.cpp and the others run it against each kind): the choice by
// URI, servers starting together on an empty database, a database that
// restarts under a running store, and the lease on the team's duties. On a real cluster (postgres_cluster.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "server/fleet/leadership.h"
#include "server/fleet/change_watch.h"
#include "server/fresh_store.h"
#include "server/monitor/store_outage.h"
#include "server/store/postgres/connection.h"

using namespace pelmora::server;

namespace {
PostgresCluster* clusterOrSkip()
{
    std::string why;
    PostgresCluster* cluster = PostgresCluster::get(why);
    if (!cluster && PostgresCluster::programs(why).empty()) return nullptr;
    if (!cluster) ADD_FAILURE() << why;
    return cluster;
}
} // namespace

TEST(PostgresStore, ProgramsInstalled)
{
    std::string why;
    if (PostgresCluster::programs(why).empty())
        GTEST_SKIP() << why << ": the PostgreSQL store's tests, and its runs of every store's, did not run";
    EXPECT_TRUE(PostgresCluster::get(why)) << why;
}

TEST(PostgresStore, AUriNamesPostgresAnythingElseIsAFile)
{
    const std::pair<const char*, bool> cases[] = {
        {"postgresql://db.example/pelmora", true}, {"postgres://u:p@h:5433/d?sslmode=require", true},
        {"postgresql:///pelmora?host=/run/postgresql", true}, {"pelmora.db", false},
        {"/var/lib/pelmora/postgres.db", false}, {"postgresql.db", false}, {"mysql://h/d", false}};
    for (const auto& [db, postgres] : cases) EXPECT_EQ(isPostgresUri(db), postgres) << db;
}

TEST(PostgresStore, ServersStartingTogetherOnAnEmptyDatabaseMakeItOnce)
{
    PostgresCluster* cluster = clusterOrSkip();
    if (!cluster) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    const std::string uri = cluster->database("starting_together", true);
    std::vector<std::unique_ptr<Store>> stores(6);
    std::vector<std::string> errors(stores.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stores.size(); ++i)
        threads.emplace_back([&, i] { stores[i] = openPostgresStore(uri, errors[i]); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < stores.size(); ++i) {
        ASSERT_TRUE(stores[i]) << errors[i];
        stores[i]->recordReport(record("PC" + std::to_string(i)), 1000);
    }
    EXPECT_EQ(stores[0]->machineCount(), 6);
    PgConnection c(uri, {});
    EXPECT_EQ(c.query("SELECT count(*) FROM pelmora_schema").run().integer(0, 0), 1);
}

// A restart unseen: the connections held are found lost at their next use
// and made again, the call succeeding. While the database is away: not
// ready, and no exchange taken as written; once back, the store works on.
TEST(PostgresStore, ADatabaseRestartIsWaitedOutNotReadyMeanwhile)
{
    PostgresCluster* cluster = clusterOrSkip();
    if (!cluster) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    std::unique_ptr<Store> store = openPostgresForTest("restart", true);
    ASSERT_TRUE(store);
    store->recordReport(record("PC", 10), 1000);
    EXPECT_EQ(store->machines().size(), 1u); // a reader connection made, and kept
    std::string why;
    ASSERT_TRUE(cluster->stop(why) && cluster->start(why)) << why;
    store->recordReport(record("PC", 20), 1010);
    EXPECT_EQ(store->machines().at(0).progress, 20);

    ASSERT_TRUE(cluster->stop(why)) << why;
    EXPECT_FALSE(store->ready());
    EXPECT_THROW(store->recordReport(record("PC", 30), 1020), StoreUnreachable);
    EXPECT_THROW(store->machines(), StoreUnreachable);
    ASSERT_TRUE(cluster->start(why)) << why;
    EXPECT_TRUE(store->ready());
    store->recordReport(record("PC", 40), 1030);
    EXPECT_EQ(store->machines().at(0).progress, 40);
    EXPECT_EQ(store->totals().reports, 3);
}

// Another server's transaction takes the same rows in the other order: the
// database ends one of the two (the store's, whose wait began first and is
// checked first), and the store tries its write again once the way is clear.
TEST(PostgresStore, ADeadlockedWriteIsTriedAgain)
{
    PostgresCluster* cluster = clusterOrSkip();
    if (!cluster) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    std::unique_ptr<Store> store = openPostgresForTest("deadlock", true);
    ASSERT_TRUE(store);
    const long long id = store->recordReport(record("PC"), 1000).machineId;
    PgConnection other(cluster->database("deadlock", false), {});
    // This side waits longer before looking for a deadlock, so the store's write is always the one undone.
    other.execute("SET deadlock_timeout = '30s'");
    other.execute("BEGIN");
    other.execute("UPDATE totals SET value = value WHERE name = 'machine_change'");
    std::optional<CommandRow> queued;
    std::thread write([&] { queued = store->queueCommand(id, "tray", "admin", 1010); }); // machine row, then counter
    struct Joined { // also when a statement below fails
        std::thread& t;
        ~Joined() { if (t.joinable()) t.join(); }
    } joined{write};
    // The write holds the machine's row and waits for the counter's (however slow the machine is).
    for (int i = 0; i < 1000; ++i) {
        if (other.query("SELECT 1 FROM pg_locks WHERE NOT granted").run().size() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    other.query("SELECT 1 FROM machines WHERE id = :id FOR UPDATE").bind(":id", id).run();
    other.execute("COMMIT");
    write.join();
    ASSERT_TRUE(queued);
    EXPECT_EQ(store->machines().at(0).pendingCommand, "tray");
}

// A batch locks its machines in the order of their names, whatever its
// own, and takes no counter row before its end: a writer holding a machine
// in the middle keeps the batch from the later ones and from the counters.
TEST(PostgresStore, ABatchLocksItsMachinesInNameOrderAndTheCountersLast)
{
    PostgresCluster* cluster = clusterOrSkip();
    if (!cluster) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    std::unique_ptr<Store> store = openPostgresForTest("lock_order", true);
    ASSERT_TRUE(store);
    for (const char* name : {"PC9", "PC5", "PC1"}) store->recordReport(record(name), 1000); // rows not in name order
    PgConnection other(cluster->database("lock_order", false), {});
    other.execute("BEGIN");
    other.execute("SELECT 1 FROM machines WHERE name = 'PC5' FOR UPDATE");
    std::vector<ReportWrite> writes;
    for (const char* name : {"PC9", "PC5", "PC1"}) writes.push_back({record(name, 20), 1010, {}});
    std::thread batch([&] { store->recordReports(writes); });
    for (int i = 0; i < 1000 && other.query("SELECT 1 FROM pg_locks WHERE NOT granted").run().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NO_THROW(other.execute("SELECT 1 FROM machines WHERE name = 'PC9' FOR UPDATE NOWAIT;"
                                  " SELECT 1 FROM totals FOR UPDATE NOWAIT"));
    other.settle();
    batch.join();
    EXPECT_EQ(store->totals().reports, 6);
}

// PostgreSQL's text holds neither NUL nor bytes that are not UTF-8: each
// such byte is kept as U+FFFD, never a failed write or a name cut short.
TEST(PostgresStore, TextItCannotHoldIsKeptAsReplacementCharacters)
{
    if (!clusterOrSkip()) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    std::unique_ptr<Store> store = openPostgresForTest("text", true);
    ASSERT_TRUE(store);
    const std::string bad = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {std::string("n\0l", 3), "n" + bad + "l"},
        {"b\xE9t", "b" + bad + "t"},
        {"\xC0\xAF", bad + bad},           // an overlong '/'
        {"\xED\xA0\x80", bad + bad + bad}, // a surrogate
        {"end\xF0\x9F\x98", "end" + bad + bad + bad},
    };
    for (const auto& [given, kept] : cases) {
        UnitSubmission u;
        u.user = given;
        store->addUnit(u, 1000);
        EXPECT_EQ(store->units({}).at(0).unit.user, kept) << kept;
        EXPECT_EQ(store->units({given, std::nullopt, std::nullopt, std::nullopt, 1}).size(), 1u) << kept;
    }
}

TEST(PostgresStore, OneServerLeadsAndOneThatCannotRenewStopsAtOnce)
{
    PostgresCluster* cluster = clusterOrSkip();
    if (!cluster) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    std::unique_ptr<Store> a = openPostgresForTest("lease", true), b = openPostgresBeside("lease");
    ASSERT_TRUE(a && b);
    Counters counters;
    Leadership first(*a, counters, 2), second(*b, counters, 2); // leases of 2 s
    first.renew();
    second.renew();
    EXPECT_TRUE(first.leads() && !second.leads());
    std::string why;
    ASSERT_TRUE(cluster->stop(why)) << why;
    first.renew();
    EXPECT_FALSE(first.leads()) << "while its lease may still run";
    ASSERT_TRUE(cluster->start(why)) << why;
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    second.renew(); // the lease ran out: the other takes it
    first.renew();
    EXPECT_TRUE(second.leads() && !first.leads());
    second.stop(); // gives it up
    first.renew();
    EXPECT_TRUE(first.leads());
    EXPECT_EQ(first.terms(), 2);
}

// Servers offering slots at once, each keeping every offer open (its
// connections not ended): never one slot twice, and every slot offered by
// one of them. A crashed server's slots are another's once its leases run out.
TEST(PostgresStore, ServersOfferingAtOnceNeverOfferOneSlotTwice)
{
    PostgresCluster* cluster = clusterOrSkip();
    if (!cluster) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    std::vector<std::unique_ptr<Store>> stores;
    stores.push_back(openPostgresForTest("slot_offers", true));
    for (int i = 0; i < 2; ++i) stores.push_back(openPostgresBeside("slot_offers"));
    std::vector<std::vector<int>> offered(stores.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stores.size(); ++i)
        threads.emplace_back([&, i] {
            while (const int slot = stores[i]->freeSlot(offered[i])) offered[i].push_back(slot);
        });
    for (std::thread& t : threads) t.join();
    std::map<int, int> times;
    for (const std::vector<int>& each : offered)
        for (const int slot : each) ++times[slot];
    EXPECT_EQ(times.size(), 255u);
    for (const auto& [slot, count] : times) EXPECT_EQ(count, 1) << "slot " << slot;

    // The one offered the most crashes (one may have won no race at all):
    // its slots stay leased until their leases run out.
    const auto most = std::max_element(offered.begin(), offered.end(),
                                       [](const auto& a, const auto& b) { return a.size() < b.size(); }) - offered.begin();
    const std::vector<int> crashed = offered[most];
    stores.erase(stores.begin() + most);
    offered.erase(offered.begin() + most);
    EXPECT_EQ(stores[0]->freeSlot(offered[0]), 0);
    // Only the crashed server's leases run out: the live ones still hold theirs.
    std::string crashedSlots;
    for (const int slot : crashed) crashedSlots += (crashedSlots.empty() ? "" : ",") + std::to_string(slot);
    PgConnection(cluster->database("slot_offers", false), {})
        .execute(("UPDATE slot_leases SET until = now() WHERE slot IN (" + crashedSlots + ")").c_str());
    int taken = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !taken && std::chrono::steady_clock::now() < end;)
        taken = stores[0]->freeSlot(offered[0]);
    EXPECT_NE(std::find(crashed.begin(), crashed.end(), taken), crashed.end()) << taken;
}

// While the database is down nothing waits on it: each machine's latest
// record and the units are kept within their bounds (past them refused and
// counted), and once it is back each is written once, at the time it came,
// a known machine's pending command still pending, never over a newer
// record another server wrote. New identities past the cap (counting the
// machines known) are refused, not kept.
TEST(PostgresStore, WhatCameWhileTheDatabaseWasDownIsWrittenOnceWhenItReturns)
{
    PostgresCluster* cluster = clusterOrSkip();
    if (!cluster) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    std::unique_ptr<Store> store = openPostgresForTest("outage", true);
    ASSERT_TRUE(store);
    FleetLimits limits;
    limits.maxMachines = 3;
    FleetBounds bounds(limits);
    Counters counters;
    StoreOutage outage(*store, counters, &bounds, {2, 1 << 20});
    const long long known = outage.takeRecord(record("KNOWN", 10), "127.0.0.1", 1000).machineId;
    ASSERT_TRUE(store->queueCommand(known, "tray", "admin", 1001));
    UnitSubmission unit;
    unit.user = "user01";
    unit.protein = "p1234_R1_C2_G3";
    UnitCounts counts;

    std::string why;
    ASSERT_TRUE(cluster->stop(why)) << why;
    struct Step {
        const char* name;
        int progress;
        long long at;
        bool kept;
    } steps[] = {{"KNOWN", 20, 1010, true}, {"NEW1", 5, 1015, true}, {"KNOWN", 30, 1020, true},
                 {"NEW2", 7, 1021, true},   {"NEW3", 9, 1022, false}}; // NEW3: past the cap of 3
    for (const Step& s : steps) {
        const ExchangeResult result = outage.takeRecord(record(s.name, s.progress), "127.0.0.1", s.at);
        EXPECT_EQ(result.refused == nullptr, s.kept) << s.name;
        EXPECT_EQ(result.command, 0) << s.name;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(outage.addUnit(unit, 1030 + i, "127.0.0.1", counts),
                  i < 2 ? StoreOutage::Unit::kept : StoreOutage::Unit::refused);
    EXPECT_FALSE(outage.recover());
    ASSERT_TRUE(cluster->start(why)) << why;
    openPostgresBeside("outage")->recordReport(record("NEW2", 99), 1050); // another server's, newer
    EXPECT_TRUE(outage.recover());
    EXPECT_TRUE(outage.recover()); // nothing twice

    std::map<std::string, MachineRow> rows;
    for (const MachineRow& m : store->machines()) rows[m.name] = m;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["KNOWN"].progress, 30);
    EXPECT_EQ(rows["KNOWN"].lastSeen, 1020);
    EXPECT_EQ(rows["KNOWN"].pendingCommand, "tray");
    EXPECT_EQ(rows["NEW1"].lastSeen, 1015);
    EXPECT_EQ(rows["NEW2"].progress, 99);
    EXPECT_EQ(store->totals().units, 2);
    EXPECT_EQ(counters.reportsHeld, 4);
    EXPECT_EQ(counters.reportsNotHeld, 1);
    EXPECT_EQ(counters.reportsWrittenBack, 3);
    EXPECT_EQ(counters.unitsWrittenBack, 2);
    EXPECT_EQ(counters.unitsNotHeld, 1);
    EXPECT_EQ(outage.takeRecord(record("KNOWN", 40), "127.0.0.1", 1040).command, 2); // given now
}

TEST(PostgresStore, WordOfAChangeReachesTheOtherServer)
{
    PostgresCluster* cluster = clusterOrSkip();
    if (!cluster) GTEST_SKIP() << "no PostgreSQL (see PostgresStore.ProgramsInstalled)";
    const std::string uri = cluster->database("change_word", true);
    std::string error;
    std::unique_ptr<Store> a = openPostgresStore(uri, error), b = openPostgresStore(uri, error);
    ASSERT_TRUE(a && b) << error;
    // Waits of 10 s are bounds on a hang, not timings.
    const std::unique_ptr<ChangeSignal> onA = a->changeSignal(), signal = b->changeSignal();
    ASSERT_TRUE(onA->wait(10000) && signal->wait(10000)); // listening: "look now"
    EXPECT_FALSE(signal->wait(0));
    const long long first = a->recordReport(record("FIRST"), 1000).machineId;
    EXPECT_TRUE(signal->wait(10000));
    // Mostly within the writer's quiet time after that word: left to A's listener to tell.
    a->queueCommand(first, "tray", "admin", 1001);
    for (int turn = 0; turn < 5; ++turn) onA->wait(100);
    EXPECT_TRUE(signal->wait(10000)) << "the command's write";
    // Every connection cut, the listening one too (a database restart, as
    // the servers see it): it is made again, and says to look.
    PgConnection(uri, {}).execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                  " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) heard = signal->wait(100);
    EXPECT_TRUE(heard);

    // On word of a change, B's fleet view is published: here nothing else publishes it.
    FleetView fleet(*b, {900, 3600});
    ChangeWatch watch(*b, fleet);
    long long number = 0;
    fleet.subscribe(1000, number, 0);
    watch.start();
    a->recordReport(record("SECOND"), 1002);
    std::vector<StreamMessage> messages;
    heard = false;
    for (int i = 0; i < 100 && !heard && fleet.next(number, 100, messages); ++i)
        for (const StreamMessage& m : messages) {
            number = m.number;
            heard = heard || m.data.find("SECOND") != std::string::npos;
        }
    EXPECT_TRUE(heard);
}

// libpq's own errors for malformed connection strings, each of which quotes
// the password (or a piece of it): what the store throws, and so prints
// and logs, holds none of it, as written or decoded. No cluster needed.
TEST(PostgresStore, NoConnectionErrorShowsThePassword)
{
    const std::pair<const char*, std::vector<const char*>> cases[] = {
        {"postgresql://u:s3cretW0rd@[::1/db", {"s3cretW0rd"}},                 // no "]"
        {"postgresql://u:s3cr%zzetW0rd@localhost/db", {"s3cr%zzetW0rd"}},      // a bad escape in it
        {"postgresql://u:pa%73sW0rd1@[::1/db", {"pa%73sW0rd1", "pasW0rd1"}},   // percent-encoded
        {"postgres://u@/db?host=/nonexistent&password=s3%zzcretW0rd", {"s3%zzcretW0rd"}},
        {"host=/nonexistent password = half0ne half7wo", {"half0ne", "half7wo"}}, // a space not quoted
        {"host=/nonexistent password='s3cret W0rd", {"s3cret", "W0rd"}},          // a quote not closed
    };
    for (const auto& [conninfo, secrets] : cases) {
        std::string message = "no error";
        try {
            PgConnection connection(conninfo, PgSettings{1, 1});
        } catch (const PgError& e) {
            message = e.what();
        }
        EXPECT_NE(message, "no error") << conninfo;
        for (const char* secret : secrets) EXPECT_EQ(message.find(secret), std::string::npos) << conninfo << ": " << message;
    }
}
