# Inputs shared by the benchmark scripts (sourced).

# web_log AWK BYTES: a web log of about BYTES bytes on standard output, half the clients by
# address, half by one of 5000 names.
web_log() {
    "$1" -v size="$2" 'BEGIN {
        srand(17)
        split("GET POST HEAD PUT", m, " ")
        split("index.html about/team.html img/logo.png api/v2/items css/site.css search?q=tarn docs/manual/ch3.html", p, " ")
        split("Mozilla/5.0 curl/7.88.1 Wget/1.21.3 python-requests/2.31.0 Googlebot/2.1", a, " ")
        while (bytes < size) {
            if (rand() < 0.5) host = int(rand() * 223) + 1 "." int(rand() * 256) "." int(rand() * 256) "." int(rand() * 256)
            else host = "host" int(rand() * 5000) ".example.net"
            line = host " - - [13/Dec/2026:" sprintf("%02d:%02d:%02d", int(rand() * 24), int(rand() * 60), int(rand() * 60)) " +0000] \"" m[1 + int(rand() * 4)] " /" p[1 + int(rand() * 7)] " HTTP/1.1\" " (rand() < 0.9 ? 200 : 404) " " int(rand() * 50000) " \"" a[1 + int(rand() * 5)] "\""
            print line
            bytes += length(line) + 1
        }
    }'
}
