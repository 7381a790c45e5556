// Custom-object definition tables for tests and benchmarks that write their own files.
#pragma once

namespace qvtest {

// The tables of a shipped custom-object definition file with its ten properties; objects are
// rows of udo_master and content.
inline const char* UdoShippedSchemaSql() {
    return "CREATE TABLE property_master (property_id INTEGER NOT NULL PRIMARY KEY, property_name VARCHAR(255) NOT NULL);"
           "CREATE TABLE udo_master (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(255) NOT NULL,"
           " type INTEGER NOT NULL DEFAULT 1, md5 VARCHAR DEFAULT '');"
           "CREATE TABLE content (udo_id INTEGER NOT NULL, property_id INTEGER NOT NULL, value VARCHAR(255) NOT NULL,"
           " PRIMARY KEY (udo_id, property_id));"
           "INSERT INTO property_master VALUES (1, 'enabled'), (2, 'collectionInterval'), (3, 'sql'), (4, 'servers'),"
           " (5, 'keyColumns'), (6, 'purgingInterval'), (7, 'metricType'), (8, 'metricKind'), (9, 'metricUnit'),"
           " (10, 'metricValueType');";
}

}  // namespace qvtest
