"""The real unicorv binary with each cloud provider named by --extra-config
and its configuration pointing at that cloud's fake (a program of this
project on a loopback port, with a CA of its own): the node agent's node
gets the cloud's addresses, zone labels and provider ID, a LoadBalancer
service gets its load balancer and status, the route controller writes the node's
route, and deleting the service removes the load balancer; with GCE the
node controller gives a node its instance's alias range and deletes a
silent node the cloud does not know; on AWS and GCE a
claim of the cloud's disk class gets a disk, deleted with the claim, and on
Azure claims of the disk and file classes get a managed disk and a file
share. The fakes are asked over their own cloud APIs with Python's standard
library (Azure's storage services with requests signed here with the
account's key)."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from lib.apiproc import Unicorv

FAKE = os.environ.get("FAKECLOUD_BIN", os.path.join(os.path.dirname(__file__), "../../../build/test/e2e/cloud/unicorv_fakecloud"))
UID_NS = "default"


class Fake:
    """One cloud's fake, ended by closing its standard input."""

    def __init__(self, cloud):
        self.proc = subprocess.Popen([FAKE, cloud], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("fake %s did not start" % cloud)
        info = json.loads(line)
        self.url, self.ca_file = info["url"], info["ca_file"]
        self.storage_url = info.get("storage_url")
        self.host = urllib.parse.urlparse(self.url)

    def request(self, method, path, headers=None, host=None):
        host = host or self.host
        ctx = ssl.create_default_context(cafile=self.ca_file)
        c = http.client.HTTPSConnection(host.hostname, host.port, context=ctx, timeout=30)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            text = r.read().decode()
            return r.status, (json.loads(text) if text.startswith("{") else text)
        finally:
            c.close()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def eventually(test, what, fn, timeout=120):
    deadline = time.time() + timeout
    while True:
        got = fn()
        if got:
            return got
        test.assertLess(time.time(), deadline, "timed out waiting for " + what)
        time.sleep(0.2)


class CloudBase:
    CLOUD = None
    EXTRA_ARGS = ()  # more flags of the launcher

    def config(self, fake):
        raise NotImplementedError

    def lb_exists(self, fake, svc):
        """Whether the fake holds the service's load balancer; None: not asked."""
        return None

    def route_for(self, fake, node):
        """The destination of the node's route in the fake ("" when none)."""
        raise NotImplementedError

    def setUp(self):
        self.fake = Fake(self.CLOUD)
        self.addCleanup(self.fake.close)
        self.dir = tempfile.mkdtemp(prefix="unicorv-cloud-e2e-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        path = os.path.join(self.dir, "cloud.conf")
        with open(path, "w") as f:
            f.write(self.config(self.fake))
        # The node agent registers node-1 and asks the cloud about it.
        self.u = Unicorv(agent_node=True)
        self.addCleanup(self.u.close)
        self.u.start("--extra-config", "corvlet.HostnameOverride=node-1",
                     "--extra-config", "corvlet.CloudProvider=" + self.CLOUD,
                     "--extra-config", "corvlet.CloudConfigFile=" + path,
                     "--extra-config", "controller-manager.CloudProvider=" + self.CLOUD,
                     "--extra-config", "controller-manager.CloudConfigFile=" + path,
                     "--extra-config", "controller-manager.ClusterName=c1",
                     "--extra-config", "controller-manager.AllocateNodeCIDRs=true",
                     "--extra-config", "controller-manager.CIDRAllocatorType=RangeAllocator",
                     "--extra-config", "controller-manager.ConfigureCloudRoutes=true",
                     "--extra-config", "controller-manager.ClusterCIDR=10.244.0.0/16",
                     "--extra-config", "controller-manager.RouteReconciliationPeriod.Duration=1s",
                     *self.EXTRA_ARGS, ready="controller-manager is ready!\n")

    def test_node_facts_load_balancer_route_and_deletion(self):
        def facts():
            s, n = self.u.request("GET", "/api/v1/nodes/node-1")
            labels = n.get("metadata", {}).get("labels", {}) if s == 200 else {}
            return labels.get("failure-domain.beta.corvane.internal/zone") and n
        node = eventually(self, "node-1 with its zone label", facts)
        labels = node["metadata"]["labels"]
        self.assertEqual((labels["failure-domain.beta.corvane.internal/zone"],
                          labels["failure-domain.beta.corvane.internal/region"]), self.ZONE)
        self.assertIn(self.ADDRESS, node["status"]["addresses"])
        self.assertEqual(node["spec"].get("providerID"), self.PROVIDER_ID)
        svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "web"},
               "spec": {"type": "LoadBalancer", "selector": {"app": "web"},
                        "ports": [{"name": "http", "port": 80, "protocol": "TCP"}]}}
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/services" % UID_NS, svc)
        self.assertEqual(s, 201, b)
        path = "/api/v1/namespaces/%s/services/web" % UID_NS

        def ingress():
            s, b = self.u.request("GET", path)
            return s == 200 and b.get("status", {}).get("loadBalancer", {}).get("ingress")
        got = eventually(self, "the service's load balancer status", ingress)
        self.assertTrue(got[0].get("ip") or got[0].get("hostname"), got)
        lb = "a" + b["metadata"]["uid"].replace("-", "")[:31]
        if self.lb_exists(self.fake, lb) is not None:
            self.assertTrue(self.lb_exists(self.fake, lb))
        if self.route_for(self.fake, "node-1") is not None:
            cidr = eventually(self, "a pod range on node-1", lambda: self.u.request("GET", "/api/v1/nodes/node-1")[1]
                              .get("spec", {}).get("podCIDR"))
            eventually(self, "node-1's route", lambda: self.route_for(self.fake, "node-1") == cidr)
        s, b = self.u.request("DELETE", path)
        self.assertIn(s, (200, 202), b)
        if self.lb_exists(self.fake, lb) is not None:
            eventually(self, "the load balancer's deletion", lambda: not self.lb_exists(self.fake, lb))

    def test_type_change_removes_the_balancer_and_the_route_marks_the_node(self):
        """A LoadBalancer service turned ClusterIP loses its balancer, its
        ingress and gets a "Type" event; node-1's route sets its
        NetworkUnavailable condition to False."""
        svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "shift"},
               "spec": {"type": "LoadBalancer", "selector": {"app": "shift"},
                        "ports": [{"name": "http", "port": 80, "protocol": "TCP"}]}}
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/services" % UID_NS, svc)
        self.assertEqual(s, 201, b)
        path = "/api/v1/namespaces/%s/services/shift" % UID_NS
        lb = "a" + b["metadata"]["uid"].replace("-", "")[:31]

        def current():
            s, b = self.u.request("GET", path)
            self.assertEqual(s, 200, b)
            return b
        eventually(self, "the balancer's ingress", lambda: current().get("status", {}).get("loadBalancer", {}).get("ingress"))
        if self.lb_exists(self.fake, lb) is not None:
            self.assertTrue(self.lb_exists(self.fake, lb))
        got = current()
        got["spec"]["type"] = "ClusterIP"
        for port in got["spec"]["ports"]:
            port.pop("nodePort", None)
        s, b = self.u.request("PUT", path, got)
        self.assertEqual(s, 200, b)
        eventually(self, "the ingress to go", lambda: not current().get("status", {}).get("loadBalancer", {}).get("ingress"))
        if self.lb_exists(self.fake, lb) is not None:
            eventually(self, "the balancer's deletion", lambda: not self.lb_exists(self.fake, lb))

        def event(reason):
            s, b = self.u.request("GET", "/api/v1/namespaces/%s/events?fieldSelector=involvedObject.name%%3Dshift" % UID_NS)
            self.assertEqual(s, 200, b)
            return [e for e in b.get("items", []) if e.get("reason") == reason]
        typed = eventually(self, "the Type event", lambda: event("Type"))
        self.assertEqual(typed[0]["message"], "LoadBalancer -> ClusterIP")
        self.assertEqual(typed[0]["source"]["component"], "service-controller")
        eventually(self, "the DeletedLoadBalancer event", lambda: event("DeletedLoadBalancer"))

        if self.route_for(self.fake, "node-1") is None:
            return

        def network():
            s, n = self.u.request("GET", "/api/v1/nodes/node-1")
            for c in n.get("status", {}).get("conditions", []) if s == 200 else []:
                if c["type"] == "NetworkUnavailable" and c["status"] == "False":
                    return c
            return None
        c = eventually(self, "node-1's NetworkUnavailable condition", network)
        self.assertEqual((c["reason"], c["message"]), ("RouteCreated", "RouteController created a route"))


class DiskClaims:
    """A claim of the cloud's disk class gets a disk and a bound volume with
    the disk's zone; deleting the claim deletes the volume and the disk."""
    PROVISIONER = None

    def disk_exists(self, fake, pv):
        raise NotImplementedError

    def test_claim_gets_a_disk_that_goes_with_the_claim(self):
        s, b = self.u.request("POST", "/apis/storage.cvz.internal/v1/storageclasses", {
            "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": "disk"},
            "provisioner": self.PROVISIONER})
        self.assertEqual(s, 201, b)
        claims = "/api/v1/namespaces/%s/persistentvolumeclaims" % UID_NS
        s, b = self.u.request("POST", claims, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "data"},
            "spec": {"storageClassName": "disk", "accessModes": ["ReadWriteOnce"],
                     "resources": {"requests": {"storage": "1500Mi"}}}})
        self.assertEqual(s, 201, b)

        def bound():
            s, c = self.u.request("GET", claims + "/data")
            return s == 200 and c.get("status", {}).get("phase") == "Bound" and c
        claim = eventually(self, "the claim bound to a new disk's volume", bound)
        s, pv = self.u.request("GET", "/api/v1/persistentvolumes/" + claim["spec"]["volumeName"])
        self.assertEqual(s, 200, pv)
        self.assertEqual(pv["spec"]["capacity"]["storage"], "2Gi")
        self.assertEqual(pv["spec"]["persistentVolumeReclaimPolicy"], "Delete")
        self.assertIn("failure-domain.beta.corvane.internal/zone", pv["metadata"]["labels"])
        self.assertTrue(self.disk_exists(self.fake, pv))
        s, b = self.u.request("DELETE", claims + "/data")
        self.assertEqual(s, 200, b)
        eventually(self, "the disk's deletion", lambda: not self.disk_exists(self.fake, pv))
        eventually(self, "the volume's deletion",
                   lambda: self.u.request("GET", "/api/v1/persistentvolumes/" + pv["metadata"]["name"])[0] == 404)


class GceTest(DiskClaims, CloudBase, unittest.TestCase):
    CLOUD = "gce"
    ZONE = ("us-central1-b", "us-central1")
    ADDRESS = {"type": "ExternalIP", "address": "198.51.100.11"}
    PROVIDER_ID = "gce://proj-1/us-central1-b/node-1"
    AUTH = {"Authorization": "Bearer fake-token"}
    PROVISIONER = "corvane.internal/gce-pd"
    # The load balancers' health checkers are given these ranges.
    EXTRA_ARGS = ("--cloud-provider-gce-lb-src-cidrs", "10.9.0.0/16,10.8.0.1/24")

    def test_health_check_firewall_opens_the_given_source_ranges(self):
        svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "checked"},
               "spec": {"type": "LoadBalancer", "selector": {"app": "web"},
                        "ports": [{"name": "http", "port": 80, "protocol": "TCP"}]}}
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/services" % UID_NS, svc)
        self.assertEqual(s, 201, b)

        def health_check_firewalls():
            found, token = [], ""
            while True:
                s, b = self.fake.request("GET", "/compute/v1/projects/proj-1/global/firewalls" +
                                         ("?pageToken=" + urllib.parse.quote(token, safe="") if token else ""), self.AUTH)
                if s != 200:
                    return []
                found += [f for f in b.get("items", []) if f["name"].endswith("-http-hc")]
                token = b.get("nextPageToken", "")
                if not token:
                    return found
        firewalls = eventually(self, "the load balancer's health-check firewall", health_check_firewalls)
        for f in firewalls:
            self.assertEqual(sorted(f["sourceRanges"]), ["10.8.0.0/24", "10.9.0.0/16"], f)

    def disk_exists(self, fake, pv):
        zone = pv["metadata"]["labels"]["failure-domain.beta.corvane.internal/zone"]
        name = pv["spec"]["gcePersistentDisk"]["pdName"]
        s, _ = fake.request("GET", "/compute/v1/projects/proj-1/zones/%s/disks/%s" % (zone, name), self.AUTH)
        return s == 200

    def config(self, fake):
        return ("[global]\nproject-id = proj-1\napi-endpoint = {0}\nmetadata-url = {0}\n"
                "container-api-endpoint = {0}\nca-file = {1}\nnode-tags = node\n").format(fake.url, fake.ca_file)

    def lb_exists(self, fake, lb):
        s, _ = fake.request("GET", "/compute/v1/projects/proj-1/regions/us-central1/forwardingRules/" + lb, self.AUTH)
        return s == 200

    def route_for(self, fake, node):
        s, b = fake.request("GET", "/compute/v1/projects/proj-1/global/routes", self.AUTH)
        for r in b.get("items", []) if s == 200 else []:
            if r["nextHopInstance"].endswith("/instances/" + node):
                return r["destRange"]
        return ""


class GceNodeControllerTest(unittest.TestCase):
    """The node controller with the GCE provider: the cloud allocator gives a
    node the first alias range of its instance (the fake gives node-1
    10.64.6.0/24) and marks its network available (no route controller
    runs), and a node that stops reporting and that the cloud does not know
    is deleted."""

    def setUp(self):
        self.fake = Fake("gce")
        self.addCleanup(self.fake.close)
        self.dir = tempfile.mkdtemp(prefix="unicorv-cloud-e2e-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        path = os.path.join(self.dir, "cloud.conf")
        with open(path, "w") as f:
            f.write(GceTest.config(self, self.fake))
        self.u = Unicorv(agent_node=True)
        self.addCleanup(self.u.close)
        self.u.start("--extra-config", "corvlet.HostnameOverride=node-1",
                     "--extra-config", "corvlet.CloudProvider=gce",
                     "--extra-config", "corvlet.CloudConfigFile=" + path,
                     "--extra-config", "controller-manager.CloudProvider=gce",
                     "--extra-config", "controller-manager.CloudConfigFile=" + path,
                     "--extra-config", "controller-manager.ClusterName=c1",
                     "--extra-config", "controller-manager.AllocateNodeCIDRs=true",
                     "--extra-config", "controller-manager.CIDRAllocatorType=CloudAllocator",
                     "--extra-config", "controller-manager.ClusterCIDR=10.64.0.0/16",
                     "--extra-config", "controller-manager.NodeMonitorPeriod.Duration=1s",
                     "--extra-config", "controller-manager.NodeStartupGracePeriod.Duration=3s",
                     ready="controller-manager is ready!\n")

    def test_node_gets_its_instances_alias_range(self):
        def allocated():
            s, n = self.u.request("GET", "/api/v1/nodes/node-1")
            if s != 200 or not n.get("spec", {}).get("podCIDR"):
                return None
            for c in n.get("status", {}).get("conditions", []):
                if c["type"] == "NetworkUnavailable" and c["status"] == "False":
                    return n, c
            return None
        node, c = eventually(self, "node-1's alias range and network condition", allocated)
        self.assertEqual(node["spec"]["podCIDR"], "10.64.6.0/24")
        self.assertEqual((c["reason"], c["message"]), ("RouteCreated", "NodeController create implicit route"))

    def test_a_silent_node_the_cloud_does_not_know_is_deleted(self):
        s, b = self.u.request("POST", "/api/v1/nodes", {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "ghost"}})
        self.assertEqual(s, 201, b)
        eventually(self, "ghost's deletion", lambda: self.u.request("GET", "/api/v1/nodes/ghost")[0] == 404)

        def event():
            s, b = self.u.request("GET", "/api/v1/namespaces/default/events?fieldSelector=involvedObject.name%3Dghost")
            return s == 200 and [e for e in b.get("items", []) if e.get("reason") == "DeletingNode"]
        got = eventually(self, "the DeletingNode event", event)
        self.assertEqual(got[0]["message"],
                         "Node ghost event: Deleting Node ghost because it's not present according to cloud provider")
        # node-1 is the cloud's and stays.
        self.assertEqual(self.u.request("GET", "/api/v1/nodes/node-1")[0], 200)


class AzureTest(CloudBase, unittest.TestCase):
    CLOUD = "azure"
    ZONE = ("1", "westus")
    ADDRESS = {"type": "InternalIP", "address": "10.240.0.5"}
    PROVIDER_ID = "azure:///subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/node-1"
    AUTH = {"Authorization": "Bearer fake-arm-token"}
    GROUP = "/subscriptions/sub-1/resourceGroups/rg/providers/"

    def config(self, fake):
        return json.dumps({"tenantId": "t", "subscriptionId": "sub-1", "resourceGroup": "rg", "location": "westus",
                           "securityGroupName": "nsg", "routeTableName": "routes", "vnetName": "vnet",
                           "subnetName": "subnet", "aadClientId": "client-1",
                           "aadClientSecret": "fake-client-secret", "activeDirectoryEndpoint": fake.url,
                           "resourceManagerEndpoint": fake.url, "instanceMetadataURL": fake.url,
                           "storageEndpoint": fake.storage_url, "caFile": fake.ca_file})

    def lb_exists(self, fake, lb):
        s, b = fake.request("GET", self.GROUP + "Microsoft.Network/loadBalancers/c1?api-version=2017-09-01", self.AUTH)
        return s == 200 and any(fe["name"] == lb for fe in b["properties"].get("frontendIPConfigurations", []))

    def route_for(self, fake, node):
        s, b = fake.request("GET", self.GROUP + "Microsoft.Network/routeTables/routes/routes/%s?api-version=2017-09-01"
                            % node, self.AUTH)
        return b["properties"]["addressPrefix"] if s == 200 else ""

    def probes(self, lb):
        """The fake's probes of the service's load balancer rules, by name."""
        s, b = self.fake.request("GET", self.GROUP + "Microsoft.Network/loadBalancers/c1?api-version=2017-09-01", self.AUTH)
        if s != 200:
            return {}
        return {p["name"]: p["properties"] for p in b["properties"].get("probes", []) if p["name"].startswith(lb)}

    def test_a_changed_traffic_policy_reaches_the_probe(self):
        """A service turned to keep its traffic on the nodes that run it gets
        its probe remade over HTTP at the health-check port the API server
        gave it, not left on the node port by its name."""
        svc = {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "kept"},
               "spec": {"type": "LoadBalancer", "selector": {"app": "kept"},
                        "ports": [{"name": "http", "port": 80, "protocol": "TCP"}]}}
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/services" % UID_NS, svc)
        self.assertEqual(s, 201, b)
        path = "/api/v1/namespaces/%s/services/kept" % UID_NS
        lb = "a" + b["metadata"]["uid"].replace("-", "")[:31]
        node_port = b["spec"]["ports"][0]["nodePort"]
        probe = eventually(self, "the node port's probe", lambda: self.probes(lb).get(lb + "-TCP-80"))
        self.assertEqual((probe["protocol"], probe["port"]), ("Tcp", node_port))
        # The service controller writes the balancer's status meanwhile: a
        # conflicting update is read again and retried, as clients do.
        for _ in range(5):
            s, got = self.u.request("GET", path)
            self.assertEqual(s, 200, got)
            got["spec"]["externalTrafficPolicy"] = "Local"
            s, b = self.u.request("PUT", path, got)
            if s != 409:
                break
        self.assertEqual(s, 200, b)
        health = b["spec"].get("healthCheckNodePort")
        self.assertTrue(health, b["spec"])

        def remade():
            p = self.probes(lb).get(lb + "-TCP-80")
            return p and p["protocol"] == "Http" and p
        probe = eventually(self, "the probe over HTTP", remade)
        self.assertEqual((probe["port"], probe.get("requestPath")), (health, "/healthz"))

    def share_exists(self, account, share):
        """Asks the file service, path-style, with a Shared Key request."""
        s, keys = self.fake.request("POST", self.GROUP + "Microsoft.Storage/storageAccounts/%s/listKeys"
                                    "?api-version=2017-10-01" % account, self.AUTH)
        self.assertEqual(s, 200, keys)
        date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
        path = "/%s/%s" % (account, share)
        text = "GET\n" + "\n" * 11 + "x-ms-date:%s\nx-ms-version:2016-05-31\n/%s%s\nrestype:share" % (date, account, path)
        sig = hmac.new(base64.b64decode(keys["keys"][0]["value"]), text.encode(), hashlib.sha256).digest()
        s, b = self.fake.request("GET", path + "?restype=share", {
            "x-ms-date": date, "x-ms-version": "2016-05-31",
            "Authorization": "SharedKey %s:%s" % (account, base64.b64encode(sig).decode())},
            host=urllib.parse.urlparse(self.fake.storage_url))
        self.assertIn(s, (200, 404), b)  # 403 would be a signature this side got wrong
        return s == 200

    def claim(self, cls, provisioner, params, mode):
        s, b = self.u.request("POST", "/apis/storage.cvz.internal/v1/storageclasses", {
            "apiVersion": "storage.cvz.internal/v1", "kind": "StorageClass", "metadata": {"name": cls},
            "provisioner": provisioner, "parameters": params})
        self.assertEqual(s, 201, b)
        s, b = self.u.request("POST", "/api/v1/namespaces/%s/persistentvolumeclaims" % UID_NS, {
            "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": cls},
            "spec": {"storageClassName": cls, "accessModes": [mode], "resources": {"requests": {"storage": "1500Mi"}}}})
        self.assertEqual(s, 201, b)
        path = "/api/v1/namespaces/%s/persistentvolumeclaims/%s" % (UID_NS, cls)

        def bound():
            s, c = self.u.request("GET", path)
            return s == 200 and c.get("status", {}).get("phase") == "Bound" and c
        claim = eventually(self, "the %s claim bound" % cls, bound)
        s, pv = self.u.request("GET", "/api/v1/persistentvolumes/" + claim["spec"]["volumeName"])
        self.assertEqual(s, 200, pv)
        self.assertEqual(pv["spec"]["capacity"]["storage"], "2Gi")
        return path, pv

    def test_claims_get_a_managed_disk_and_a_file_share(self):
        path, pv = self.claim("disk", "corvane.internal/azure-disk", {"kind": "managed"}, "ReadWriteOnce")
        disk = pv["spec"]["azureDisk"]
        self.assertEqual(disk["kind"], "Managed")
        url = disk["diskURI"] + "?api-version=2017-03-30"
        self.assertEqual(self.fake.request("GET", url, self.AUTH)[0], 200)
        self.assertEqual(self.u.request("DELETE", path)[0], 200)
        eventually(self, "the managed disk's deletion", lambda: self.fake.request("GET", url, self.AUTH)[0] == 404)

        path, pv = self.claim("files", "corvane.internal/azure-file", {"skuName": "Standard_LRS"}, "ReadWriteMany")
        share = pv["spec"]["azureFile"]
        self.assertEqual(share["secretName"], "azure-storage-account-west1-secret")
        s, secret = self.u.request("GET", "/api/v1/namespaces/%s/secrets/%s" % (UID_NS, share["secretName"]))
        self.assertEqual(s, 200, secret)
        self.assertEqual(base64.b64decode(secret["data"]["azurestorageaccountname"]), b"west1")
        self.assertTrue(self.share_exists("west1", share["shareName"]))
        self.assertEqual(self.u.request("DELETE", path)[0], 200)
        eventually(self, "the share's deletion", lambda: not self.share_exists("west1", share["shareName"]))


class AwsTest(DiskClaims, CloudBase, unittest.TestCase):
    CLOUD = "aws"
    PROVISIONER = "corvane.internal/aws-ebs"
    ZONE = ("us-east-1a", "us-east-1")
    ADDRESS = {"type": "InternalIP", "address": "10.0.1.2"}
    PROVIDER_ID = "aws:///us-east-1a/i-1"

    def setUp(self):
        # The provider's credential chain starts with the environment.
        for k, v in {"AWS_ACCESS_KEY_ID": "AKIDFAKECLOUD", "AWS_SECRET_ACCESS_KEY": "fake-secret"}.items():
            old = os.environ.get(k)
            os.environ[k] = v
            self.addCleanup(lambda k=k, old=old: os.environ.pop(k) if old is None else os.environ.update({k: old}))
        super().setUp()

    def config(self, fake):
        return ("[Global]\nZone = us-east-1a\nEC2Endpoint = {0}\nELBEndpoint = {0}\nMetadataURL = {0}\n"
                "CAFile = {1}\n").format(fake.url, fake.ca_file)


    def ec2(self, fake, action, params=()):
        """One EC2 query call, signed (version 4) with the fake's key."""
        body = urllib.parse.urlencode([("Action", action), ("Version", "2016-11-15"), *params])
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        headers = {"content-type": "application/x-www-form-urlencoded; charset=utf-8",
                   "host": "%s:%d" % (fake.host.hostname, fake.host.port), "x-amz-date": stamp}
        names = ";".join(sorted(headers))
        sha = lambda b: hashlib.sha256(b.encode()).hexdigest()  # noqa: E731
        canonical = "\n".join(["POST", "/", "", "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers)),
                               names, sha(body)])
        scope = "%s/us-east-1/ec2/aws4_request" % stamp[:8]
        key = ("AWS4" + "fake-secret").encode()
        for part in (stamp[:8], "us-east-1", "ec2", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        sig = hmac.new(key, "\n".join(["AWS4-HMAC-SHA256", stamp, scope, sha(canonical)]).encode(),
                       hashlib.sha256).hexdigest()
        headers["authorization"] = "AWS4-HMAC-SHA256 Credential=AKIDFAKECLOUD/%s, SignedHeaders=%s, Signature=%s" % (
            scope, names, sig)
        ctx = ssl.create_default_context(cafile=fake.ca_file)
        c = http.client.HTTPSConnection(fake.host.hostname, fake.host.port, context=ctx, timeout=30)
        try:
            c.request("POST", "/", body=body, headers=headers)
            r = c.getresponse()
            return r.status, ET.fromstring(r.read().decode())
        finally:
            c.close()

    def disk_exists(self, fake, pv):
        volume = pv["spec"]["awsElasticBlockStore"]["volumeID"].rsplit("/", 1)[-1]
        s, doc = self.ec2(fake, "DescribeVolumes", [("VolumeId.1", volume)])
        return s == 200 and any(v.findtext("volumeId") == volume for v in doc.iter("item"))

    def route_for(self, fake, node):
        s, doc = self.ec2(fake, "DescribeRouteTables")
        self.assertEqual(s, 200)
        for route in doc.iter("item"):
            if route.findtext("instanceId") == "i-" + node.split("-")[1]:
                return route.findtext("destinationCidrBlock")
        return ""


if __name__ == "__main__":
    unittest.main()
