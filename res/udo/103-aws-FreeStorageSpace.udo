id: 103
name: FreeStorageSpace
type: 2
enabled: 1
servers: all
