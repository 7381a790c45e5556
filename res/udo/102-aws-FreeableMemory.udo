id: 102
name: FreeableMemory
type: 2
enabled: 1
servers: all
