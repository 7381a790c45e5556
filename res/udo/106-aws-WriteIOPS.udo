id: 106
name: WriteIOPS
type: 2
enabled: 1
servers: all
