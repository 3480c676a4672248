#include "TestCA.h"

#include <stdexcept>

namespace testsupport {

namespace {

std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

const char *kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
const char *kRsaKey = "-newkey rsa:2048";

} // namespace

std::string TestCA::openssl(const std::string &args) {
    CommandResult r = run("openssl " + args + " 2>&1");
    if (r.status != 0) {
        throw std::runtime_error("openssl " + args + " failed (" + std::to_string(r.status) +
                                 "): " + r.output + (r.status == 127 ? " -- apt-get install openssl" : ""));
    }
    return r.output;
}

TestCA::TestCA(const std::string &commonName) : m_dir("zvca") {
    m_caCert = m_dir.file("ca.pem");
    m_caKey = m_dir.file("ca.key");
    openssl(std::string("req -x509 ") + kEcKey + " -nodes -keyout " + quote(m_caKey) + " -out " +
            quote(m_caCert) + " -days 30 -subj " + quote("/CN=" + commonName) +
            " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

TestCA::Cert TestCA::issue(const std::string &commonName, const std::vector<std::string> &dnsNames,
                           const std::vector<std::string> &ips, bool rsa) {
    int serial = m_serial++;
    std::string base = m_dir.file("cert" + std::to_string(serial));
    Cert c{base + ".pem", base + ".key", base + "-chain.pem", base + "-all.pem"};

    std::string san;
    for (auto &d : dnsNames) {
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    }
    for (auto &ip : ips) {
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    std::string ext = "basicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n";
    if (!san.empty()) {
        ext += "subjectAltName=" + san + "\n";
    }
    writeFile(base + ".ext", ext);

    openssl(std::string("req -new ") + (rsa ? kRsaKey : kEcKey) + " -nodes -keyout " + quote(c.key) +
            " -out " + quote(base + ".csr") + " -subj " + quote("/CN=" + commonName));
    openssl("x509 -req -in " + quote(base + ".csr") + " -CA " + quote(m_caCert) + " -CAkey " +
            quote(m_caKey) + " -set_serial " + std::to_string(1000 + serial) + " -days 30 -out " +
            quote(c.cert) + " -extfile " + quote(base + ".ext"));
    std::string leaf = readFile(c.cert);
    std::string ca = readFile(m_caCert);
    writeFile(c.chain, leaf + ca);
    writeFile(c.both, leaf + ca + readFile(c.key));
    return c;
}

std::string TestCA::pkcs12(const Cert &cert, const std::string &password) {
    std::string out = cert.cert.substr(0, cert.cert.size() - 4) + ".p12";
    openssl("pkcs12 -export -in " + quote(cert.cert) + " -inkey " + quote(cert.key) + " -certfile " +
            quote(m_caCert) + " -out " + quote(out) + " -passout " + quote("pass:" + password));
    return out;
}

} // namespace testsupport
