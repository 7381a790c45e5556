id: 3
name: Open InnoDB transactions
type: 1
enabled: 0
servers: all
collectionInterval: 300
purgingInterval: 604800
sql: SELECT COUNT(*) AS open_transactions,
  COALESCE(MAX(TIMESTAMPDIFF(SECOND, trx_started, NOW())), 0) AS oldest_seconds
  FROM information_schema.INNODB_TRX
