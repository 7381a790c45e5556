id: 1
name: Schema sizes
type: 1
enabled: 0
servers: all
collectionInterval: 3600
purgingInterval: 2592000
keyColumns: table_schema
sql: SELECT table_schema, SUM(data_length) AS data_bytes, SUM(index_length) AS index_bytes,
  COUNT(*) AS tables FROM information_schema.TABLES
  WHERE table_schema NOT IN ('information_schema', 'performance_schema', 'sys')
  GROUP BY table_schema
