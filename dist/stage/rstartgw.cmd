# Second daemon list of the Korvell Client VPN service (corvexsvc): the daemons that run
# while the client is switched on. The service starts them on one request and stops them on
# the next. They carry no -mgtd: they end when the list is switched off. The form of a line
# is the one of startgw.cmd.
@start /b tunmgrd
@start /b statictund
@start /b ikehostd
