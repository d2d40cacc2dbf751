console.log("upper");
