id: 2
name: Connections per user
type: 1
enabled: 0
servers: all
collectionInterval: 300
purgingInterval: 604800
keyColumns: user
sql: SELECT user, COUNT(*) AS connections FROM information_schema.PROCESSLIST GROUP BY user
