id: 101
name: CPUUtilization
type: 2
enabled: 1
servers: all
