id: 105
name: ReadIOPS
type: 2
enabled: 1
servers: all
