function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".example.test") || isInNet(host, "10.0.0.0", "255.0.0.0"))
    return "DIRECT";
  if (shExpMatch(url, "*/secret*") && weekdayRange("MON", "FRI") && timeRange(9, 17))
    return "PROXY proxy.example.test:3128; SOCKS [::1]:1080; DIRECT";
  if (dateRange("JAN", "MAR") || localHostOrDomainIs(host, "www") || isResolvable(host))
    return "PROXY " + myIpAddress() + ":8080";
  return "DIRECT; PROXY p:" + dnsDomainLevels(host);
}
