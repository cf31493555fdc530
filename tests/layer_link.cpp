// Links one layer's library whole against only the layers below it: a call from that layer
// to a layer above has nothing to resolve it and the build stops there.
int main() {
    return 0;
}
