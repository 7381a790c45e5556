id: 104
name: DatabaseConnections
type: 2
enabled: 1
servers: all
